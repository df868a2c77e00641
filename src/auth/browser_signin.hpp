#pragma once
// Browser sign-in: a loopback callback server on a random port, the
// authorization URL with state and PKCE, the browser (base/browser.hpp),
// and the exchange of the code for tokens.
#include <functional>
#include <string>

#include "auth/auth_manager.hpp"
#include "auth/token_store.hpp"
#include "base/error.hpp"

namespace tandaru::auth {

// A callback port drawn uniformly from 8000-9999 with the system's
// cryptographic random source.
int random_callback_port();

// The browser sign-in of the profile bound by `manager`, which must outlive
// it. The token is returned, not stored.
class BrowserSignin {
 public:
  explicit BrowserSignin(const AuthManager& manager) : m_manager(manager) {}

  // Runs the sign-in with a loopback callback server.
  Result<Token> authorize_with_callback() const;
  // Exchanges an authorization code; `code_verifier` is sent when not empty.
  // A refusal whose text mentions redirect_uri is retried once without it.
  Result<Token> exchange_code_for_token(const std::string& code, const std::string& redirect_uri,
                                        const std::string& code_verifier = "") const;
  // The authorization URL for a redirect URI, with optional state and PKCE
  // challenge ("" leaves them out). Empty without a profile.
  std::string authorization_url(const std::string& redirect_uri, const std::string& state = "",
                                const std::string& code_challenge = "") const;

  // Replaces the way the browser is opened (default: browser_command).
  using BrowserOpener = std::function<Status(const std::string& url)>;
  void set_browser_opener(BrowserOpener opener) { m_open_browser = std::move(opener); }
  // Replaces where callback ports come from (default: random_callback_port).
  void set_port_source(std::function<int()> source) { m_port_source = std::move(source); }

 private:
  Status open_browser(const std::string& url) const;

  const AuthManager& m_manager;
  BrowserOpener m_open_browser;
  std::function<int()> m_port_source;
};

}  // namespace tandaru::auth
