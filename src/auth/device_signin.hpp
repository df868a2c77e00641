#pragma once
// Device authorization sign-in: the device code, the instructions shown to
// the user, and the polling of the token endpoint until approval, refusal or
// the code's deadline.
#include <string>

#include "auth/auth_manager.hpp"
#include "auth/token_store.hpp"
#include "base/error.hpp"

namespace tandaru::auth {

// The device authorization endpoint's answer.
struct DeviceCodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  long long expires_in = 0;
  long long interval = 0;
};

// The device sign-in of the profile bound by `manager`, which must outlive
// it. The token is returned, not stored.
class DeviceSignin {
 public:
  explicit DeviceSignin(const AuthManager& manager) : m_manager(manager) {}

  Result<Token> device_code_flow() const;
  Result<DeviceCodeResponse> get_device_code() const;
  Result<Token> poll_for_token(const DeviceCodeResponse& response) const;

 private:
  const AuthManager& m_manager;
};

}  // namespace tandaru::auth
