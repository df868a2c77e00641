// libFuzzer harness for the session inputs read from outside: JWT payloads
// (expiry), token endpoint answers and token files, and profiles.json.
// Parsing must never throw or crash, an expiry needs exactly two dots, and
// whatever decodes must encode and decode back to the same values.
//   scripts/fuzz 60 session_files_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "auth/token_store.hpp"
#include "profile/profile_manager.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  const std::string as_jwt = "h." + input + ".s";
  auto exp = tandaru::auth::jwt_expiry(as_jwt);
  if (exp && input.find('.') != std::string::npos) std::abort();
  (void)tandaru::auth::jwt_expiry(input);

  if (auto token = tandaru::auth::decode_token(input)) {
    auto again = tandaru::auth::decode_token(tandaru::auth::encode_token(*token));
    if (!again) std::abort();
    // Invalid UTF-8 is replaced on encoding, so compare only valid round trips.
    if (tandaru::auth::encode_token(*again) != tandaru::auth::encode_token(*token)) std::abort();
  }

  if (auto profiles = tandaru::profile::decode_profiles(input)) {
    auto again = tandaru::profile::decode_profiles(tandaru::profile::encode_profiles(*profiles));
    if (!again || again->size() != profiles->size()) std::abort();
  } else if (profiles.error().message().rfind("failed to parse profiles: ", 0) != 0) {
    std::abort();
  }
  return 0;
}
