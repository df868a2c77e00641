#pragma once
// The session keeper for one profile: binds the named (else the active)
// profile, keeps its token file ~/.tandaru/tokens/<profile>.json, tells the
// session state from the tokens' own exp claims, renews an expired access
// token with the refresh token, and hands out the "Bearer" header. The
// sign-in flows (browser with a loopback callback, device authorization) fill
// the token file through the same manager.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/app_context.hpp"
#include "base/error.hpp"
#include "profile/profile_manager.hpp"

namespace tandaru::auth {

// "session expired": neither the access token nor the refresh token can be
// used. Recognisable through any amount of wrapping with err.is().
extern const ErrorKind kSessionExpired;

// The token set as the identity provider returns it, and as stored.
struct Token {
  std::string access_token;
  std::string refresh_token;  // stored only when not empty
  std::string token_type;
  long long expires_in = 0;  // stored only when not zero; never consulted
  std::string scope;         // stored only when not empty

  // The access token is missing or expired.
  bool access_expired() const;
  // A refresh token is present and not expired.
  bool refresh_usable() const;
};

enum class SessionState {
  kNone = 0,       // no token could be loaded
  kValid = 1,      // the access token is present and not expired
  kRenewable = 2,  // the access token is unusable, the refresh token usable
  kExpired = 3,    // neither token is usable
};

// Expiry instant of a JWT (its integer "exp" claim; payload base64url without
// padding). nullopt when the text is no such JWT or carries no exp.
std::optional<std::chrono::system_clock::time_point> jwt_expiry(const std::string& token);
// True from 30 seconds before the token's exp on; a token without a readable
// exp never expires.
bool expired(const std::string& token);
bool expired(const std::string& token, std::chrono::system_clock::time_point now);

// A callback port drawn uniformly from 8000-9999 with the system's
// cryptographic random source.
int random_callback_port();

// Token file content: two-space indentation, no trailing line feed, empty
// optional members left out.
std::string encode_token(const Token& token);
// Parses a token endpoint answer or token file; unknown members are dropped.
Result<Token> decode_token(const std::string& text);

// Time limits and periods, injectable so tests need not wait minutes.
struct AuthTiming {
  // Limit of each request to the identity provider (connect, send, read).
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // How long the browser sign-in waits for the callback.
  std::chrono::milliseconds callback_wait{std::chrono::seconds(300)};
  // The length of one second in the device flow's protocol values
  // (interval, expires_in, the 5-second minimum period and slow_down delay).
  std::chrono::milliseconds device_second{std::chrono::seconds(1)};
};

// The device authorization endpoint's answer.
struct DeviceCodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  long long expires_in = 0;
  long long interval = 0;
};

class AuthManager {
 public:
  // A manager for the store's active profile (none when no profile is
  // active). Fails only when the home folder is unknown.
  static Result<AuthManager> create(AppContext& ctx);
  // A manager for the named profile, or the active one when `name` is empty.
  // Errors: "profile '<name>' not found: <store error>", "no profile
  // specified and no active profile found".
  static Result<AuthManager> create_with_profile(AppContext& ctx, const std::string& name);

  // The bound profile, if any.
  const std::optional<profile::Profile>& bound_profile() const { return m_profile; }
  bool has_profile() const { return m_profile.has_value(); }
  // The three-line "no active profile configured..." error without a profile.
  Status requires_profile() const;
  // The profile's name, or "<profile>" without one.
  std::string profile_name() const;
  // tokens/<profile>.json (token.json without a profile). Refuses a profile
  // name that is not a plain file name.
  Result<std::string> token_file_path() const;

  Status save_token(const Token& token) const;
  Result<Token> load_token() const;
  SessionState session_state() const;
  bool is_logged_in() const;
  // Renews with the refresh token and stores the answer whole. Returns
  // kSessionExpired (unwrapped) when the refresh token is unusable.
  Result<Token> refresh_session() const;
  // A token whose access token may be used, renewing when needed. Failure
  // texts end in "run 'tandaru login <profile>' again"; an unusable session
  // wraps kSessionExpired.
  Result<Token> load_valid_token() const;
  // "Bearer <access token>".
  Result<std::string> get_auth_header() const;
  // Deletes the token file; an absent file is success.
  Status logout() const;

  // Identity-provider endpoints below <SSOURL>/realms/<Realm>/protocol/openid-connect.
  std::string token_endpoint() const;
  std::string authorization_endpoint() const;
  std::string device_endpoint() const;

  // POSTs the form (client_id and client_secret added by the caller) to a
  // token endpoint; fields go on the wire in ascending name order.
  Result<Token> exchange_token(const std::string& url, std::vector<std::pair<std::string, std::string>> fields) const;

  // --- browser sign-in ---
  // Exchanges an authorization code; `code_verifier` is sent when not empty.
  // A refusal whose text mentions redirect_uri is retried once without it.
  Result<Token> exchange_code_for_token(const std::string& code, const std::string& redirect_uri,
                                        const std::string& code_verifier = "") const;
  // Runs the browser sign-in with a loopback callback server and returns the
  // token (not stored).
  Result<Token> authorize_with_callback() const;
  // The authorization URL for a redirect URI, with optional state and PKCE
  // challenge ("" leaves them out). Empty without a profile.
  std::string authorization_url(const std::string& redirect_uri, const std::string& state = "",
                                const std::string& code_challenge = "") const;

  // --- device sign-in ---
  Result<Token> device_code_flow() const;
  Result<DeviceCodeResponse> get_device_code() const;
  Result<Token> poll_for_token(const DeviceCodeResponse& response) const;

  // Tests shorten the waits.
  void set_timing(const AuthTiming& timing) { m_timing = timing; }
  const AuthTiming& timing() const { return m_timing; }
  // Replaces the way the browser is opened (default: $BROWSER, else xdg-open).
  using BrowserOpener = std::function<Status(const std::string& url)>;
  void set_browser_opener(BrowserOpener opener) { m_open_browser = std::move(opener); }
  // Replaces where callback ports come from (default: random_callback_port).
  void set_port_source(std::function<int()> source) { m_port_source = std::move(source); }

 private:
  AuthManager(AppContext& ctx, std::string config_dir);

  Status open_browser(const std::string& url) const;

  AppContext* m_ctx;
  std::string m_config_dir;
  profile::ProfileManager m_profiles;
  std::optional<profile::Profile> m_profile;
  AuthTiming m_timing;
  BrowserOpener m_open_browser;
  std::function<int()> m_port_source;
};

}  // namespace tandaru::auth
