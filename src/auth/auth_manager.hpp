#pragma once
// The session keeper for one profile: binds the named (else the active)
// profile, keeps its token file (auth/token_store.hpp), tells the session
// state, renews an expired access token with the refresh token, and hands
// out the "Bearer" header. The sign-in flows (auth/browser_signin.hpp,
// auth/device_signin.hpp) reach the identity provider through it.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/token_store.hpp"
#include "base/app_context.hpp"
#include "base/error.hpp"
#include "profile/profile_manager.hpp"

namespace tandaru::http {
struct Response;
}

namespace tandaru::auth {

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

using FormFields = std::vector<std::pair<std::string, std::string>>;

// The home folder, and with it the state folder, is unknown ($HOME unset).
inline constexpr ErrorKind kHomeUnknown{"home directory unknown"};

class AuthManager {
 public:
  // A manager for the store's active profile (none when no profile is
  // active). Fails only when the home folder is unknown (kHomeUnknown).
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
  // kSessionExpired (unwrapped) when the refresh token is unusable. Renewals
  // of one session by several processes take turns (a lock beside the token
  // file); one that finds the tokens renewed meanwhile uses them instead.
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
  // The client secret of the tool's identity-provider client (a setting).
  std::string client_secret() const;

  // Every request to the identity provider: a form POST (client_id and
  // client_secret added by the caller) with the fields on the wire in
  // ascending name order, limited by the request time-out.
  Result<http::Response> post_form(const std::string& url, FormFields fields) const;
  // post_form to a token endpoint; any status but 200 is an error.
  Result<Token> exchange_token(const std::string& url, FormFields fields) const;

  // The context the manager was made with (output stream, environment).
  AppContext& context() const { return *m_ctx; }
  // Tests shorten the waits.
  void set_timing(const AuthTiming& timing) { m_timing = timing; }
  const AuthTiming& timing() const { return m_timing; }

 private:
  std::string openid_endpoint(const char* tail) const;
  AuthManager(AppContext& ctx, std::string config_dir);
  // refresh_session for a caller that last saw `seen` in the token file.
  Result<Token> renew_after(const Token& seen) const;

  AppContext* m_ctx;
  std::string m_config_dir;
  profile::ProfileManager m_profiles;
  std::optional<profile::Profile> m_profile;
  AuthTiming m_timing;
};

// Deletes the stored session (token file) of the named profile in the state
// folder `config_dir`: a session belongs to the connection it was issued for.
// True when there was one to delete.
Result<bool> discard_session(const std::string& config_dir, const std::string& profile_name);

}  // namespace tandaru::auth
