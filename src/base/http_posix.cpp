/*
 * Defines the POSIX value, no curl TLS option flags; extern gives the const external linkage.
 */
#include <curl/curl.h>

namespace tandaru::http {

extern const long kPlatformSslOptions;
const long kPlatformSslOptions = 0;

}  // namespace tandaru::http
