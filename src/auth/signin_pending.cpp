// Temporary: the sign-in flows land in the next change.
#include "auth/auth_manager.hpp"

namespace tandaru::auth {

// Fails with a fixed text whatever the arguments are, so callers take their ordinary error path
// and no request is sent.
Result<Token> AuthManager::exchange_code_for_token(const std::string&, const std::string&,
                                                   const std::string&) const {
  return fail("sign-in is not available yet in this build");
}
Result<Token> AuthManager::authorize_with_callback() const { return fail("sign-in is not available yet in this build"); }
// The plain string return type has no room for an error, so the empty string stands for "no URL";
// a caller has to test for it before opening a browser.
std::string AuthManager::authorization_url(const std::string&, const std::string&, const std::string&) const {
  return "";
}
Result<Token> AuthManager::device_code_flow() const { return fail("sign-in is not available yet in this build"); }
Result<DeviceCodeResponse> AuthManager::get_device_code() const {
  return fail("sign-in is not available yet in this build");
}
Result<Token> AuthManager::poll_for_token(const DeviceCodeResponse&) const {
  return fail("sign-in is not available yet in this build");
}
Status AuthManager::open_browser(const std::string&) const { return fail("not available"); }

}  // namespace tandaru::auth
