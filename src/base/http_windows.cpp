#include <curl/curl.h>

namespace tandaru::http {

// HTTPS trusts what the user's Windows trusts.
extern const long kPlatformSslOptions;
const long kPlatformSslOptions = CURLSSLOPT_NATIVE_CA;

}  // namespace tandaru::http
