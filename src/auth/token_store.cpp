// Token file format, JWT expiry and the token store of AuthManager.
#include "auth/token_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "auth/auth_manager.hpp"
#include "base/base64url.hpp"
#include "base/fs.hpp"
#include "base/json_fields.hpp"

namespace tandaru::auth {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::chrono::seconds kExpiryMargin{30};
// Owner-only access for the directory and the files, since the files hold the tokens as plain
// JSON.
constexpr mode_t kTokenDirMode = 0700;
constexpr mode_t kTokenFileMode = 0600;

}  // namespace

const ErrorKind kSessionExpired{"session expired"};

// Reads just the middle one of exactly three dot-separated parts; the header and signature are not
// examined. Each nullopt returned here makes expired() treat the token as not expired, which is
// how opaque tokens stay usable.
std::optional<std::chrono::system_clock::time_point> jwt_expiry(const std::string& token) {
  auto first = token.find('.');
  if (first == std::string::npos) return std::nullopt;
  auto second = token.find('.', first + 1);
  // For "a.b.c" the dots are at 1 and 3, so the payload starts at 2 and has length 3 - 1 - 1 = 1.
  // A further dot disqualifies the text.
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) return std::nullopt;
  auto payload = base64url::decode(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  json claims = json::parse(*payload, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return std::nullopt;
  auto it = claims.find("exp");
  if (it == claims.end() || it->is_null()) return std::nullopt;
  long long exp = 0;
  // is_number_integer() is also true for unsigned values, and the parser stores non-negative
  // numbers as unsigned, so in practice this branch takes the negative ones.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    exp = it->get<long long>();
  } else if (it->is_number_unsigned()) {
    auto u = it->get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    exp = static_cast<long long>(u);
  } else {
    return std::nullopt;
  }
  // An exp of 0 counts as no expiry at all, not as 1970.
  if (exp == 0) return std::nullopt;
  // The clock counts finely enough that seconds past the year 2262 (or as
  // far before 1970) do not fit; a day short of its range stands for them,
  // leaving room for the expiry margin.
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  using std::chrono::system_clock;
  const long long latest = (duration_cast<seconds>(system_clock::duration::max()) - std::chrono::days(1)).count();
  const long long earliest = (duration_cast<seconds>(system_clock::duration::min()) + std::chrono::days(1)).count();
  return system_clock::time_point(seconds(std::clamp(exp, earliest, latest)));
}

bool expired(const std::string& token, std::chrono::system_clock::time_point now) {
  auto exp = jwt_expiry(token);
  // With exp at 1000, a token is still good at 970, because 970 + 30 is not greater than 1000, and
  // expired from just after that.
  return exp && now + kExpiryMargin > *exp;
}

bool expired(const std::string& token) { return expired(token, std::chrono::system_clock::now()); }

bool Token::access_expired() const { return access_token.empty() || expired(access_token); }
bool Token::refresh_usable() const { return !refresh_token.empty() && !expired(refresh_token); }

// Members are written in the order they are added here, because ordered_json keeps insertion
// order. Invalid UTF-8 is replaced in the output instead of making dump() throw.
std::string encode_token(const Token& token) {
  ordered_json obj;
  obj["access_token"] = token.access_token;
  if (!token.refresh_token.empty()) obj["refresh_token"] = token.refresh_token;
  obj["token_type"] = token.token_type;
  if (token.expires_in != 0) obj["expires_in"] = token.expires_in;
  if (!token.scope.empty()) obj["scope"] = token.scope;
  return obj.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// A JSON null document gives an empty Token, not an error; session_state() then reports it as
// kExpired because neither token is present.
Result<Token> decode_token(const std::string& text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  Token t;
  if (doc.is_null()) return t;
  if (!doc.is_object()) return fail("the content is not a JSON object");
  for (auto [key, field] : {std::pair{"access_token", &t.access_token}, std::pair{"refresh_token", &t.refresh_token},
                            std::pair{"token_type", &t.token_type}, std::pair{"scope", &t.scope}}) {
    if (auto st = json_fields::read_string(doc, key, *field); !st) return st.error();
  }
  if (auto it = doc.find("expires_in"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer()) return fail("member \"expires_in\" is not an integer");
    // Checked before the conversion, since get<long long>() on a larger unsigned value would wrap
    // to a negative number.
    if (it->is_number_unsigned() &&
        it->get<unsigned long long>() > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
      return fail("member \"expires_in\" is out of range");
    }
    t.expires_in = it->get<long long>();
  }
  return t;
}

namespace {

// The name is validated before it becomes part of a path, so callers must go through here instead
// of joining it themselves.
Result<std::string> token_file_of(const std::string& config_dir, const std::string& profile_name) {
  if (auto st = profile::validate_profile_name(profile_name); !st) return st.error();
  return fs::join(fs::join(config_dir, "tokens"), profile_name + ".json");
}

// A file that is already gone counts as removed, so logging out twice succeeds.
Status remove_token_file(const std::string& path) {
  if (int err = fs::remove_file(path); err != 0 && err != ENOENT) {
    return errno_error("remove", path, err).context("failed to remove token file");
  }
  return {};
}

}  // namespace

// With a profile this also creates the tokens directory, even when the caller just wants to read.
// The result of that is ignored, so a returned path does not prove that the directory exists.
Result<std::string> AuthManager::token_file_path() const {
  if (!m_profile) return fs::join(m_config_dir, "token.json");
  auto path = token_file_of(m_config_dir, m_profile->name);
  if (path) (void)fs::make_dirs(fs::dir_name(*path), kTokenDirMode);
  return path;
}

// Returns true when a file was removed and false when there was none. Needs no AuthManager and,
// unlike token_file_path(), creates no directory.
Result<bool> discard_session(const std::string& config_dir, const std::string& profile_name) {
  auto path = token_file_of(config_dir, profile_name);
  if (!path) return path.error().context("failed to remove token file");
  int err = fs::remove_file(*path);
  if (err == 0) return true;
  if (err == ENOENT) return false;
  return errno_error("remove", *path, err).context("failed to remove token file");
}

Status AuthManager::save_token(const Token& token) const {
  auto path = token_file_path();
  if (!path) return path.error().context("failed to write token file");
  if (auto st = fs::write_atomic(*path, encode_token(token), kTokenFileMode); !st) {
    return st.error().context("failed to write token file");
  }
  return {};
}

// Requires a profile, so the profile-less token.json path is not read here, although save_token()
// and logout() can reach it.
Result<Token> AuthManager::load_token() const {
  if (auto st = requires_profile(); !st) return st.error();
  auto path = token_file_path();
  if (!path) return path.error().context("failed to read token file");
  if (!fs::exists(*path)) return fail("not logged in - run 'tandaru auth login' first");
  auto text = fs::read_file(*path);
  if (!text) return text.error().context("failed to read token file");
  auto token = decode_token(*text);
  if (!token) return token.error().context("failed to parse token file");
  return token;
}

// Judged from the file and the clock alone, without asking the provider. Every load failure, an
// unreadable or malformed file included, becomes kNone.
SessionState AuthManager::session_state() const {
  auto token = load_token();
  if (!token) return SessionState::kNone;
  if (!token->access_token.empty() && !expired(token->access_token)) return SessionState::kValid;
  if (!token->refresh_usable()) return SessionState::kExpired;
  return SessionState::kRenewable;
}

bool AuthManager::is_logged_in() const {
  auto state = session_state();
  return state == SessionState::kValid || state == SessionState::kRenewable;
}

// Renews even while the access token is still good, unless the file changes before renew_after()
// gets the lock.
Result<Token> AuthManager::refresh_session() const {
  if (auto st = requires_profile(); !st) return st.error();
  auto token = load_token();
  if (!token) return token.error();
  return renew_after(*token);
}

// `seen` is the pair the caller read before the lock was taken. The lock stays in scope through
// the save, so the next waiter reads the new pair.
Result<Token> AuthManager::renew_after(const Token& seen) const {
  if (auto st = requires_profile(); !st) return st.error();
  auto path = token_file_path();
  if (!path) return path.error();
  // One renewal at a time per session: a provider that rotates refresh
  // tokens revokes the whole session when one is used twice.
  auto lock = fs::FileLock::acquire(*path + ".lock", kTokenFileMode);
  if (!lock) return lock.error().context("failed to lock token file");
  // Read again under the lock because `seen` may be stale. If two commands both saw pair A and the
  // first saved B, the second finds B here and returns it without sending A's refresh token again.
  auto token = load_token();
  if (!token) return token.error();
  // Another command renewed while this one waited: its tokens serve.
  if (token->refresh_token != seen.refresh_token || token->access_token != seen.access_token) return token;
  if (!token->refresh_usable()) return Error(kSessionExpired);
  auto renewed = exchange_token(token_endpoint(), {{"grant_type", "refresh_token"},
                                                   {"client_id", m_profile->client_id},
                                                   {"client_secret", client_secret()},
                                                   {"refresh_token", token->refresh_token}});
  if (!renewed) return renewed.error();
  // The new pair is handed out after it is stored; if the save fails, the caller gets the error
  // instead of the tokens.
  if (auto st = save_token(*renewed); !st) return st.error();
  return renewed;
}

// May contact the provider and rewrite the token file, since an unusable access token is renewed
// here when the refresh token allows it.
Result<Token> AuthManager::load_valid_token() const {
  auto token = load_token();
  if (!token) return token.error();
  if (!token->access_token.empty() && !expired(token->access_token)) return token;
  if (token->refresh_usable()) {
    auto renewed = renew_after(*token);
    if (renewed) return renewed;
    return fail(fmt::format("could not refresh the session ({}) - run 'tandaru login {}' again",
                            renewed.error().message(), profile_name()));
  }
  // Wrapping the kind, instead of failing with plain text, lets callers still recognise
  // kSessionExpired.
  return Error(kSessionExpired)
      .wrap(fmt::format("{} - run 'tandaru login {}' again", kSessionExpired.text, profile_name()));
}

Result<std::string> AuthManager::get_auth_header() const {
  auto token = load_valid_token();
  if (!token) return token.error();
  return "Bearer " + token->access_token;
}

// Removes the local file and does not contact the provider.
Status AuthManager::logout() const {
  auto path = token_file_path();
  if (!path) return path.error().context("failed to remove token file");
  return remove_token_file(*path);
}

}  // namespace tandaru::auth
