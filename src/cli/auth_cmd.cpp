/*
 * Builds the auth command group and the top-level login command, whose handlers sign a user in or
 * out of a profile and report on the session. Each handler first obtains an AuthManager, for the
 * named or the active profile, and then decides from the state of its session what is left to do.
 * The sign-in paths test the token file first, use or renew an existing session where they can,
 * and save the token as the last step before reporting success. Handlers print their own messages
 * and return 0 or 1 as the exit status. Argument counts are checked before a handler runs, so some
 * read args[0] untested.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>

#include "auth/auth_manager.hpp"
#include "auth/browser_signin.hpp"
#include "auth/device_signin.hpp"
#include "base/text.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "profile/profile_manager.hpp"

namespace tandaru::cli {

namespace {

using auth::AuthManager;
using auth::SessionState;

std::vector<std::string> complete_profile_names(AppContext& ctx) { return profile::profile_names(ctx.env); }

// An unknown home folder ends the command before anything else.
bool report_home_failure(Invocation& inv, const Error& error) {
  // False means nothing was printed, so the caller still has to show the error itself; true keeps
  // the same message from appearing twice.
  if (!error.is(auth::kHomeUnknown)) return false;
  *inv.ctx.err << error.message() << "\n";
  return true;
}

// The manager for the named profile, else the active one; prints the reason
// on `out` and yields nullopt when there is none.
std::optional<AuthManager> auth_manager_from_args(Invocation& inv, std::ostream& out) {
  if (!inv.args.empty()) {
    // The profile name comes from the first positional word, which the at_most(1) rule of the
    // commands using this helper leaves as the only one.
    auto manager = AuthManager::create_with_profile(inv.ctx, inv.args[0]);
    if (!manager) {
      if (!report_home_failure(inv, manager.error())) out << "❌ " << manager.error().message() << "\n";
      return std::nullopt;
    }
    return std::move(*manager);
  }
  auto manager = AuthManager::create(inv.ctx);
  if (!manager) {
    report_home_failure(inv, manager.error());
    return std::nullopt;
  }
  // create can succeed without an active profile, so this test has to follow it. login_to_profile
  // relies on it, since it dereferences bound_profile() without looking.
  if (auto st = manager->requires_profile(); !st) {
    out << "❌ " << st.error().message() << "\n";
    return std::nullopt;
  }
  return std::move(*manager);
}

// Whether a full sign-in must follow: not when the session is valid or could
// be renewed here and now.
bool sign_in_needed(const AuthManager& manager, std::ostream& out) {
  // The switch has no default label, so a compiler that warns about unhandled enumerators points
  // here when SessionState grows.
  const std::string name = manager.profile_name();
  switch (manager.session_state()) {
    case SessionState::kValid:
      out << fmt::format("✅ Already logged in to profile '{}'!\n", name);
      return false;
    case SessionState::kRenewable: {
      out << fmt::format("🔄 Session for profile '{}' expired - renewing it...\n", name);
      // The renewal may take a while; without the flush the line above could stay in the buffer
      // until it is over.
      out.flush();
      auto renewed = manager.refresh_session();
      if (renewed) {
        out << fmt::format("✅ Session renewed for profile '{}'!\n", name);
        return false;
      }
      out << fmt::format("⚠️  Could not renew the session ({}) - signing in again.\n", renewed.error().message());
      // A failed renewal is not a failure of the command: the reason is shown as a warning and the
      // caller goes on to a full sign-in.
      return true;
    }
    case SessionState::kExpired:
      out << fmt::format("🔑 Session for profile '{}' expired - signing in again.\n", name);
      return true;
    case SessionState::kNone:
      // A first sign-in needs no explanation, so nothing is printed here and the caller's own
      // introduction comes next.
      break;
  }
  return true;
}

// A name that cannot be a token file (a hand-edited store) is refused
// before a sign-in, not after the user finished it.
bool token_file_usable(const AuthManager& manager, std::ostream& out) {
  // The path itself is not used here; asking for it is the test, because an unusable name makes
  // the call return an error.
  auto path = manager.token_file_path();
  if (path) return true;
  out << fmt::format("❌ Cannot sign in to profile '{}': {}\n", manager.profile_name(), path.error().message());
  return false;
}

// Three results rather than a bool: login_handler only asks whether the sign-in failed, while
// top_login_handler changes the active profile after kSignedIn but not after kNotNeeded.
enum class LoginOutcome { kNotNeeded, kSignedIn, kFailed };

// The browser sign-in shared by `auth login` and the top-level `login`. The manager must have a
// bound profile. kSignedIn is returned only once the token has been saved, so a caller may treat
// it as a stored session.
LoginOutcome login_to_profile(const AuthManager& manager, std::ostream& out) {
  if (!token_file_usable(manager, out)) return LoginOutcome::kFailed;
  // A renewal that succeeds inside this call also counts as kNotNeeded, and the browser is never
  // involved.
  if (!sign_in_needed(manager, out)) return LoginOutcome::kNotNeeded;
  const auto& p = *manager.bound_profile();
  out << fmt::format("🔐 Tandaru Authentication (Profile: {})\nRealm: {}\nClient: {}\nSSO URL: {}\n\n", p.name, p.realm,
                     p.client_id, p.sso_url);
  // Runs the whole browser flow and yields either a token, not yet stored, or the error shown
  // below.
  auto token = auth::BrowserSignin(manager).authorize_with_callback();
  if (!token) {
    out << fmt::format("❌ Authentication failed: {}\n\n", token.error().message()) << "💡 Troubleshooting:\n"
        << "   1. Make sure you have internet connection\n"
        << "   2. Check if Keycloak server is accessible\n"
        << "   3. Try clearing your browser cache\n"
        << "   4. Ensure no firewall blocking the random port\n";
    return LoginOutcome::kFailed;
  }
  // When saving fails the token just obtained is dropped with this function's locals, so the
  // result is kFailed although the browser part succeeded, and the user has to sign in again.
  if (auto st = manager.save_token(*token); !st) {
    out << fmt::format("❌ Failed to save token: {}\n", st.error().message());
    return LoginOutcome::kFailed;
  }
  out << fmt::format("✅ Successfully logged in to profile '{}'!\n", p.name) << "🎉 You can now use addon commands.\n";
  return LoginOutcome::kSignedIn;
}

// kNotNeeded exits with 0 just like a fresh sign-in, so a script can run the command repeatedly
// and only see 1 when there is no session to work with.
int login_handler(Invocation& inv) {
  auto manager = auth_manager_from_args(inv, *inv.ctx.out);
  if (!manager) return 1;
  return login_to_profile(*manager, *inv.ctx.out) == LoginOutcome::kFailed ? 1 : 0;
}

int logout_handler(Invocation& inv) {
  std::ostream& out = *inv.ctx.out;
  auto manager = auth_manager_from_args(inv, *inv.ctx.out);
  if (!manager) return 1;
  // Having nothing to remove is a warning with exit status 0, which lets a script log out without
  // checking the state first.
  if (!manager->is_logged_in()) {
    out << fmt::format("⚠️  Not currently logged in to profile '{}'.\n", manager->profile_name());
    return 0;
  }
  if (auto st = manager->logout(); !st) {
    out << fmt::format("❌ Failed to logout: {}\n", st.error().message());
    return 1;
  }
  out << fmt::format("✅ Successfully logged out from profile '{}'!\n", manager->profile_name());
  return 0;
}

// These words are the `state` values of the JSON document and are listed in the help text of `auth
// status`; changing one changes what scripts compare against. kNone leaves the switch and shares
// the final return.
const char* state_name(SessionState state) {
  switch (state) {
    case SessionState::kValid:
      return "valid";
    case SessionState::kRenewable:
      return "renewable";
    case SessionState::kExpired:
      return "expired";
    case SessionState::kNone:
      break;
  }
  return "none";
}

// Formats a time in UTC at whole seconds, whatever the local time zone is: the Unix epoch gives
// 1970-01-01T00:00:00Z. gmtime_r fills the caller's own tm, so no static buffer is shared with
// other code.
std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // The text is 20 characters plus the terminating null, 21 bytes of the 32.
  char buf[32];
  // 20 characters always fit; a failure would leave nothing to show.
  if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "";
  return buf;
}

// The session of `auth status -o json`; no token value is ever part of it.
// Without a profile: profile and url null, state "none".
nlohmann::ordered_json session_json(const AuthManager& manager, SessionState state) {
  const auto& p = manager.bound_profile();
  // Every key is set here, with null for what is not known yet, so the early returns below still
  // yield a document of the same shape. ordered_json keeps the keys in this order when printed.
  // The explicit ordered_json conversion gives both arms of the conditional a common type with
  // nullptr.
  nlohmann::ordered_json doc = {{"profile", p ? nlohmann::ordered_json(p->name) : nullptr},
                                {"url", p ? nlohmann::ordered_json(p->url) : nullptr},
                                {"state", state_name(state)},
                                {"logged_in", state == SessionState::kValid || state == SessionState::kRenewable},
                                {"expires_at", nullptr},
                                {"expires_in", nullptr}};
  if (!p) return doc;
  auto token = manager.load_token();
  // A token that cannot be loaded is not reported as an error here; both expiry fields just stay
  // null beside the state.
  if (!token) return doc;
  // The expiry is read from the access token itself. When none can be read from it, the two fields
  // remain null.
  if (auto exp = auth::jwt_expiry(token->access_token)) {
    // The cast drops fractions, so 59.9 seconds left become 59. A token that expired 90 seconds
    // ago gives -90, which the max below turns into 0, so expires_in is never negative.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(*exp - std::chrono::system_clock::now()).count();
    doc["expires_at"] = rfc3339_utc(*exp);
    doc["expires_in"] = std::max<long long>(0, left);
  }
  return doc;
}

// Does not go through auth_manager_from_args, because a missing active profile must still produce
// a JSON document here. Exit status 0 stands for a valid or renewable session, 1 for the rest, in
// text and JSON mode alike.
int status_handler(Invocation& inv) {
  auto format = output_format(inv);
  if (!format) return 1;
  const bool json = *format == OutputFormat::kJson;
  std::ostream& out = *inv.ctx.out;
  // In JSON mode standard output carries nothing but the document, so messages move to standard
  // error; in text mode both names refer to the same stream.
  std::ostream& messages = json ? *inv.ctx.err : out;
  // Starts empty because each branch below creates its manager in its own scope and moves it here
  // once the checks have passed.
  std::optional<AuthManager> manager;
  if (!inv.args.empty()) {
    auto named = AuthManager::create_with_profile(inv.ctx, inv.args[0]);
    if (!named) {
      if (!report_home_failure(inv, named.error())) messages << "❌ " << named.error().message() << "\n";
      return 1;
    }
    manager.emplace(std::move(*named));
  } else {
    auto active = AuthManager::create(inv.ctx);
    if (!active) {
      report_home_failure(inv, active.error());
      return 1;
    }
    // Tested separately from a failed create: the manager exists but has no profile, which
    // session_json can still describe.
    if (!active->has_profile()) {
      messages << "❌ No active profile configured.\n💡 Run 'tandaru profile list' to see available profiles\n";
      // A script still gets its document: no session at all.
      if (json) print_json(out, session_json(*active, SessionState::kNone));
      return 1;
    }
    manager.emplace(std::move(*active));
  }
  const auto& p = *manager->bound_profile();
  // Read once and reused, so the printed state and the exit status agree even if the token expires
  // while the command runs.
  const SessionState state = manager->session_state();
  if (json) {
    print_json(out, session_json(*manager, state));
    return state == SessionState::kValid || state == SessionState::kRenewable ? 0 : 1;
  }
  switch (state) {
    case SessionState::kValid:
      out << fmt::format("✅ Logged in to profile '{}' ({})\n", p.name, p.url);
      return 0;
    case SessionState::kRenewable:
      // This handler only reports: it does not call refresh_session, so the message speaks of the
      // next command.
      out << fmt::format(
          "✅ Logged in to profile '{}' ({}) - the access token expired and is renewed on the next command\n", p.name,
          p.url);
      return 0;
    case SessionState::kExpired:
      out << fmt::format("❌ Session for profile '{0}' expired - run 'tandaru login {0}' again\n", p.name);
      return 1;
    case SessionState::kNone:
      break;
  }
  // Reached for kNone alone, since the other states returned inside the switch.
  out << fmt::format("❌ Not logged in to profile '{0}' - run 'tandaru login {0}' first\n", p.name);
  return 1;
}

// Prints the access token alone on standard output, renewing it first when
// it expired; every message goes to standard error.
int access_token_handler(Invocation& inv) {
  std::ostream& err = *inv.ctx.err;
  // Passing the error stream instead of standard output keeps messages out of a shell's $(...)
  // substitution, which would otherwise take them for the token.
  auto manager = auth_manager_from_args(inv, err);
  if (!manager) return 1;
  const std::string name = manager->profile_name();
  // The two hopeless states end here with a hint on how to sign in; the others go on to
  // load_valid_token.
  switch (manager->session_state()) {
    case SessionState::kNone:
      err << fmt::format("❌ Not logged in to profile '{0}' - run 'tandaru login {0}' first\n", name);
      return 1;
    case SessionState::kExpired:
      err << fmt::format("❌ Session for profile '{0}' expired - run 'tandaru login {0}' again\n", name);
      return 1;
    case SessionState::kValid:
    case SessionState::kRenewable:
      break;
  }
  auto token = manager->load_valid_token();
  // The state above is no guarantee: loading or renewing can still fail, and then standard output
  // stays empty and the exit status is 1.
  if (!token) {
    err << "❌ " << token.error().message() << "\n";
    return 1;
  }
  *inv.ctx.out << token->access_token << "\n" << std::flush;
  return 0;
}

// Finishes a sign-in from a pasted authorization code. It takes no profile name, since its one
// argument is the code, and works with whatever AuthManager::create yields.
int token_handler(Invocation& inv) {
  std::ostream& out = *inv.ctx.out;
  auto manager = AuthManager::create(inv.ctx);
  if (!manager) {
    report_home_failure(inv, manager.error());
    return 1;
  }
  // Leaves before the exchange, so the code is not spent when a session already exists.
  if (manager->is_logged_in()) {
    out << "✅ Already logged in!\n";
    return 0;
  }
  // Has to precede the exchange: an OAuth 2.0 authorization code works only once, so finding out
  // afterwards that the token has no usable file would cost the user a new sign-in. Without a
  // profile there is no name to test.
  if (manager->has_profile() && !token_file_usable(*manager, out)) return 1;
  // An empty paste would only earn the identity provider's refusal.
  if (text::trim_space(inv.args[0]).empty()) {
    out << "❌ The authorization code is empty - pass the value of the code parameter from the address the "
           "browser was sent to\n";
    return 1;
  }
  // OAuth 2.0 wants the redirect address in the exchange to equal the one the code was issued for,
  // so the fixed callback address below only suits codes requested with that same address.
  out << "🔄 Exchanging authorization code for token...\n";
  out.flush();
  // A pasted code comes from a sign-in this process did not start, so there
  // is no PKCE verifier to send.
  auto token = auth::BrowserSignin(*manager).exchange_code_for_token(inv.args[0], "http://localhost:8080/callback");
  if (!token) {
    out << fmt::format("❌ Failed to exchange code: {}\n", token.error().message());
    return 1;
  }
  if (auto st = manager->save_token(*token); !st) {
    out << fmt::format("❌ Failed to save token: {}\n", st.error().message());
    return 1;
  }
  out << "✅ Successfully logged in to Tandaru!\n🎉 You can now use addon commands.\n";
  return 0;
}

// Follows the order of login_to_profile, with the device flow in place of the browser: token file
// first, then an existing or renewable session, and a new sign-in only if neither will do.
int device_handler(Invocation& inv) {
  std::ostream& out = *inv.ctx.out;
  auto manager = auth_manager_from_args(inv, *inv.ctx.out);
  if (!manager) return 1;
  if (!token_file_usable(*manager, out)) return 1;
  if (!sign_in_needed(*manager, out)) return 0;
  out << "🎯 Starting Device Code Flow authentication...\n";
  // Nothing is stored until save_token below; a device flow that fails leaves through the error
  // branch without touching the saved session.
  auto token = auth::DeviceSignin(*manager).device_code_flow();
  if (!token) {
    out << fmt::format("❌ Device authentication failed: {}\n", token.error().message());
    return 1;
  }
  if (auto st = manager->save_token(*token); !st) {
    out << fmt::format("❌ Failed to save token: {}\n", st.error().message());
    return 1;
  }
  out << "✅ Successfully logged in via device flow!\n🎉 You can now use addon commands.\n";
  return 0;
}

// Unlike `auth login`, this one requires a profile name and makes that profile the active one
// after a new sign-in.
int top_login_handler(Invocation& inv) {
  std::ostream& out = *inv.ctx.out;
  const std::string& name = inv.args[0];
  auto manager = AuthManager::create_with_profile(inv.ctx, name);
  if (!manager) {
    // A home folder problem ends here, ahead of the hints below, since adding or listing profiles
    // would not solve it.
    if (report_home_failure(inv, manager.error())) return 1;
    out << "❌ " << manager.error().message() << "\n\n"
        << "💡 Available commands:\n"
        << "   tandaru profile add <name> <url> <sso-url> <realm> <client-id>  # Add a new profile\n"
        << "   tandaru profile list                        # List all profiles\n";
    return 1;
  }
  auto outcome = login_to_profile(*manager, out);
  if (outcome == LoginOutcome::kFailed) return 1;
  // With kNotNeeded the active profile stays what it was, even if the named one is another.
  if (outcome == LoginOutcome::kSignedIn) {
    // The message below promises that the profile is active, so make it so.
    auto dir = profile::state_dir(inv.ctx.env);
    if (auto st = profile::ProfileManager(*dir).set_active_profile(name); !st) {
      // The sign-in is complete and its token saved by now, so failing to switch the active
      // profile is only a warning and the exit status stays 0.
      out << fmt::format("⚠️  Could not make profile '{}' the active profile: {}\n", name, st.error().message());
      return 0;
    }
    out << fmt::format("🎯 Profile '{}' is now active\n", name);
  }
  return 0;
}

}  // namespace

// Assembles the `auth` group. The group gets no handler of its own, so a bare `auth` prints its
// help. Each child must be fully set up before group->add, because the move leaves the local
// pointer null.
std::unique_ptr<Command> make_auth_command() {
  auto group = std::make_unique<Command>("auth", "Manage authentication",
                                         "Manage authentication with Tandaru platform using Keycloak or OTP.");

  auto login =
      std::make_unique<Command>("login [profile]", "Login to Tandaru platform",
                                "Login to Tandaru platform using Keycloak OAuth2 browser callback authentication.\n"
                                "You can specify a profile name or use the active profile if none specified.");
  // Zero or one word: the handler takes an empty list to mean the active profile.
  login->args = ArgsRule::at_most(1);
  login->handler = login_handler;
  login->complete_args = complete_profile_names;
  group->add(std::move(login));

  auto logout =
      std::make_unique<Command>("logout [profile]", "Logout from Tandaru platform",
                                "Remove stored authentication tokens and logout from Tandaru platform.\n"
                                "You can specify a profile name or logout from the active profile if none specified.");
  logout->args = ArgsRule::at_most(1);
  logout->handler = logout_handler;
  logout->complete_args = complete_profile_names;
  group->add(std::move(logout));

  auto status =
      std::make_unique<Command>("status [profile]", "Check authentication status",
                                "Check if you are currently logged in to Tandaru platform.\n"
                                "You can specify a profile name or check the active profile if none specified.\n"
                                "\n"
                                "With -o json one JSON document is printed (messages go to stderr): profile, url,\n"
                                "state (valid, renewable, expired or none), logged_in, expires_at (the access\n"
                                "token's expiry, RFC 3339) and expires_in (seconds left). No token is included.\n"
                                "The exit status stays 1 for an expired or missing session.");
  // The only command of this group with an output flag, which is why its handler picks its streams
  // by format.
  status->args = ArgsRule::at_most(1);
  add_output_flag(*status);
  status->handler = status_handler;
  status->complete_args = complete_profile_names;
  group->add(std::move(status));

  auto access_token = std::make_unique<Command>(
      "access-token [profile]", "Print a valid access token for scripts",
      "Print the access token of the active (or named) profile on stdout and nothing else,\n"
      "renewing it first when it expired. Messages go to stderr; without a usable session\n"
      "the exit status is 1.\n"
      "\n"
      "Example:\n"
      "  curl -H \"Authorization: Bearer $(tandaru auth access-token)\" https://api.tandaru.id/...");
  access_token->args = ArgsRule::at_most(1);
  access_token->handler = access_token_handler;
  access_token->complete_args = complete_profile_names;
  group->add(std::move(access_token));

  auto token = std::make_unique<Command>(
      "token <authorization_code>", "Complete authentication with authorization code",
      "Complete authentication by providing the authorization code from Keycloak (fallback method).");
  // Exactly one, because token_handler reads args[0] without testing. No completion is set: the
  // argument is a code and not a profile name.
  token->args = ArgsRule::exactly(1);
  token->handler = token_handler;
  group->add(std::move(token));

  auto device =
      std::make_unique<Command>("device [profile]", "Login using device code flow",
                                "Login using OAuth2 device code flow - no browser and no callback port on\n"
                                "this machine, so it works over SSH on a server without a desktop. The code and\n"
                                "the URL it prints are entered on any other device.\n"
                                "\n"
                                "The Keycloak client must have the OAuth 2.0 Device Authorization Grant enabled.");
  device->args = ArgsRule::at_most(1);
  device->handler = device_handler;
  device->complete_args = complete_profile_names;
  group->add(std::move(device));
  return group;
}

// A separate Command object and not the one inside `auth`, since a command has a single parent and
// this one has its own handler and argument rule.
std::unique_ptr<Command> make_login_command() {
  auto login = std::make_unique<Command>("login <profile>", "Login to Tandaru platform using a profile",
                                         "Login to Tandaru platform using a specified profile. \n"
                                         "\t\n"
                                         "The profile must be configured first using:\n"
                                         "  tandaru profile add <name> <url> <sso-url> <realm> <client-id>\n"
                                         "\n"
                                         "Example:\n"
                                         "  tandaru login production\n"
                                         "  tandaru login staging");
  // top_login_handler reads args[0] without a test and depends on this rule.
  login->args = ArgsRule::exactly(1);
  login->handler = top_login_handler;
  login->complete_args = complete_profile_names;
  return login;
}

}  // namespace tandaru::cli
