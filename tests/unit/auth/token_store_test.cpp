/*
 * Checks a stored session from several sides: the expiry read from a JWT, the JSON form of a
 * token, the state that follows from a saved file, and renewal against a fake identity provider.
 * Most fixture tests write a token file, build an AuthManager for a profile and compare its answer
 * with the file left on disk or the requests received. A token counts as expired shortly before
 * its real end, so the tests use 600 seconds for a valid one and 5 or 10 for one that must be
 * renewed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "auth/auth_manager.hpp"
#include "auth_test_support.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace tandaru::auth {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using test::file_mode;
using test::read_file;
using test::write_file;

// An expiry is known only for a three-part token whose payload is an object with a non-zero
// integer exp that fits in a signed 64-bit number. So 1.5e9 is refused as a floating-point value
// and 18446744073709551615 as too large, while -5 is accepted as a time before 1970. A token
// without a known expiry is not treated as expired.
TEST(JwtExpiry, ReadsOnlyIntegerExpFromUnpaddedBase64Url) {
  // A fixed time keeps the cases on both sides of the margin exact, whatever the wall clock says.
  const auto now = system_clock::time_point(seconds(1'700'000'000));
  struct Case {
    std::string token;
    bool has_expiry;
    bool is_expired;
  };
  const Case cases[] = {
      {"opaque-token", false, false},
      {"a.b", false, false},
      {"a.b.c.d", false, false},
      {"x.!!!.y", false, false},
      {test::jwt_with_payload(R"({"exp": 1700000031})"), true, false},  // 31 s ahead: valid
      {test::jwt_with_payload(R"({"exp": 1700000029})"), true, true},   // 29 s ahead: expired
      {test::jwt_with_payload(R"({"exp": 1.5e9})"), false, false},
      {test::jwt_with_payload(R"({"exp": "1600000000"})"), false, false},
      {test::jwt_with_payload(R"({"exp": 0})"), false, false},
      {test::jwt_with_payload(R"({"sub": "x"})"), false, false},
      {test::jwt_with_payload(R"([1])"), false, false},
      {test::jwt_with_payload(R"({"exp": 18446744073709551615})"), false, false},
      {test::jwt_with_payload(R"({"exp": -5})"), true, true},
      // Past the clock's range (year 2262): held at its end, far from expired.
      {test::jwt_with_payload(R"({"exp": 10000000000})"), true, false},
      {test::jwt_with_payload(R"({"exp": 9223372036854775807})"), true, false},
      {test::jwt_with_payload(R"({"exp": -9223372036854775807})"), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jwt_expiry(c.token).has_value(), c.has_expiry) << c.token;
    EXPECT_EQ(expired(c.token, now), c.is_expired) << c.token;
  }
  // A payload whose encoding carries '=' padding does not decode; without
  // the padding the same payload does.
  std::string jwt = test::jwt_with_payload(R"({"exp":10})");
  // Cuts out the payload between the two dots. The JSON is 10 bytes long, which encodes to 14
  // characters, so the remainder is 2 and "==" would be its correct padding.
  std::string mid = jwt.substr(jwt.find('.') + 1);
  mid = mid.substr(0, mid.find('.'));
  ASSERT_EQ(mid.size() % 4, 2u);
  EXPECT_FALSE(jwt_expiry("h." + mid + "==.s").has_value());
  EXPECT_TRUE(jwt_expiry("h." + mid + ".s").has_value());
}

// An empty refresh token or scope and a zero lifetime are left out, while access_token and
// token_type are written even when empty. Decoding accepts a missing token_type, which is why the
// last round trip writes it as "".
TEST(TokenFile, LeavesOutEmptyOptionalMembersAndDropsUnknownOnes) {
  EXPECT_EQ(encode_token(Token{"A", "", "Bearer", 0, ""}),
            "{\n  \"access_token\": \"A\",\n  \"token_type\": \"Bearer\"\n}");
  EXPECT_EQ(encode_token(Token{"A", "R", "Bearer", 300, "openid"}),
            "{\n  \"access_token\": \"A\",\n  \"refresh_token\": \"R\",\n  \"token_type\": \"Bearer\",\n"
            "  \"expires_in\": 300,\n  \"scope\": \"openid\"\n}");
  auto t = decode_token(R"({"access_token":"A","id_token":"I","refresh_expires_in":1800,"expires_in":60})");
  ASSERT_TRUE(t);
  EXPECT_EQ(encode_token(*t), "{\n  \"access_token\": \"A\",\n  \"token_type\": \"\",\n  \"expires_in\": 60\n}");
  // In turn: no input, an array in place of an object, a fractional lifetime, a number as token,
  // and cut-off JSON.
  for (const char* bad : {"", "[]", R"({"expires_in": 1.5})", R"({"access_token": 3})", "{"}) {
    EXPECT_FALSE(decode_token(bad)) << bad;
  }
}

class TokenStore : public test::AuthFixture {};

// The access token is judged first, and the refresh token matters only when the access token is
// empty or expired. An opaque string has no readable expiry, so it counts as usable in either
// place. A file that cannot be parsed is treated like a missing one.
TEST_F(TokenStore, SessionStateFollowsBothTokens) {
  const std::string valid = test::jwt_expiring_in(seconds(600));
  // Still ten seconds from its end, but inside the margin, so it already counts as expired.
  const std::string expired_jwt = test::jwt_expiring_in(seconds(10));
  struct Case {
    std::string file;  // empty: no token file
    SessionState state;
  };
  const Case cases[] = {
      {"", SessionState::kNone},
      {"not json", SessionState::kNone},
      {encode_token({valid, "", "Bearer", 0, ""}), SessionState::kValid},
      {encode_token({"opaque", "", "Bearer", 0, ""}), SessionState::kValid},
      {encode_token({expired_jwt, valid, "Bearer", 0, ""}), SessionState::kRenewable},
      {encode_token({"", "opaque-refresh", "Bearer", 0, ""}), SessionState::kRenewable},
      {encode_token({expired_jwt, expired_jwt, "Bearer", 0, ""}), SessionState::kExpired},
      {encode_token({expired_jwt, "", "Bearer", 0, ""}), SessionState::kExpired},
  };
  add_profile("prod");
  auto manager = AuthManager::create(ctx).value();
  // One manager serves all the cases, so this also shows that the state is read from disk on each
  // call and not kept from the case before.
  for (const auto& c : cases) {
    // Removes the previous case's file; without this the cases that expect no file would depend on
    // their place in the list.
    std::filesystem::remove(token_file("prod"));
    if (!c.file.empty()) write_file(token_file("prod"), c.file);
    EXPECT_EQ(manager.session_state(), c.state) << c.file;
    // A renewable session counts as logged in although its access token can no longer be used as
    // it is.
    EXPECT_EQ(manager.is_logged_in(), c.state == SessionState::kValid || c.state == SessionState::kRenewable);
  }
}

TEST_F(TokenStore, SavesAtomicallyWithPrivateModes) {
  add_profile("prod");
  auto manager = AuthManager::create(ctx).value();
  ASSERT_TRUE(manager.save_token({"A", "R", "Bearer", 300, ""}));
  // The file holds the tokens as plain JSON, so only its owner may read or write it, and only the
  // owner may enter the folder.
  EXPECT_EQ(file_mode(token_file("prod")), 0600);
  EXPECT_EQ(file_mode(home / ".tandaru/tokens"), 0700);
  EXPECT_EQ(manager.load_token()->refresh_token, "R");
  ASSERT_TRUE(manager.logout());
  EXPECT_FALSE(std::filesystem::exists(token_file("prod")));
  EXPECT_TRUE(manager.logout());  // twice is fine
  auto missing = manager.load_token();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not logged in - run 'tandaru auth login' first");
}

// create() succeeds without an active profile and leaves the error to the first operation that
// needs one. create_with_profile() fails at once when the name is empty or unknown.
TEST_F(TokenStore, ProfileBindingAndItsErrors) {
  auto none = AuthManager::create(ctx).value();
  EXPECT_FALSE(none.has_profile());
  EXPECT_EQ(none.profile_name(), "<profile>");
  EXPECT_EQ(none.load_token().error().message(),
            "no active profile configured. Please add and set an active profile first:\n"
            "  tandaru profile add <name> <url> <sso-url> <realm> <client-id>\n"
            "  tandaru profile use <name>");
  EXPECT_EQ(AuthManager::create_with_profile(ctx, "").error().message(),
            "no profile specified and no active profile found");
  EXPECT_EQ(AuthManager::create_with_profile(ctx, "prod").error().message(),
            "profile 'prod' not found: profile 'prod' not found");
  add_profile("prod");
  add_profile("other");
  auto named = AuthManager::create_with_profile(ctx, "other").value();
  EXPECT_EQ(named.profile_name(), "other");
  EXPECT_EQ(AuthManager::create(ctx)->profile_name(), "prod");
  // Binding a manager to "other" by name does not change which profile is active.
  EXPECT_EQ(profile::ProfileManager(home / ".tandaru").get_active_profile()->name, "prod");

  // Without a home folder nothing can be bound; callers tell this case by
  // its kind, and the text stays the user's message.
  AppContext homeless;
  // ASSERT_FALSE returns from the function around it, which must return void. Inside this lambda
  // it ends only the one check, so the calls that follow still run.
  auto expect_home_unknown = [](const Result<AuthManager>& made) {
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().is(kHomeUnknown));
    EXPECT_EQ(made.error().message(), "Cannot get user home directory: $HOME is not defined");
  };
  expect_home_unknown(AuthManager::create(homeless));
  expect_home_unknown(AuthManager::create_with_profile(homeless, "prod"));
  // The counterpart: with a home folder, an unknown profile is an error of a different kind.
  EXPECT_FALSE(AuthManager::create_with_profile(ctx, "nosuch").error().is(kHomeUnknown));
}

// The name is written straight into profiles.json, without going through ProfileManager. Creating
// the manager still works; the name is refused when a token has to be saved under it.
TEST_F(TokenStore, HandEditedUnsafeProfileNameNeverLeavesTheTokensFolder) {
  write_file(home / ".tandaru/profiles.json", R"([{"name":"../../escaped","active":true}])");
  auto manager = AuthManager::create(ctx).value();
  ASSERT_TRUE(manager.has_profile());
  auto st = manager.save_token({"A", "", "Bearer", 0, ""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("failed to write token file: invalid profile name", 0), 0u);
  // From .tandaru/tokens the name "../../escaped" leads two levels up, which would put the file
  // here.
  EXPECT_FALSE(std::filesystem::exists(home / "escaped.json"));
  // Asking for the state with such a name gives no session rather than an error.
  EXPECT_EQ(manager.session_state(), SessionState::kNone);
}

// Inside the realm '/' becomes %2F, '?' %3F, '#' %23 and the space %20, while the dots stay. Left
// as they are, the slash would add path segments, the question mark would start a query and the
// hash would cut off the rest of the address.
TEST_F(TokenStore, TheRealmIsOnePathSegmentOfEveryEndpoint) {
  ASSERT_TRUE(profile::ProfileManager(home / ".tandaru")
                  .add_profile("odd", "https://api.invalid", "https://sso.invalid", "a/../b?x#y z", "cli"));
  auto manager = AuthManager::create_with_profile(ctx, "odd").value();
  const std::string base = "https://sso.invalid/realms/a%2F..%2Fb%3Fx%23y%20z/protocol/openid-connect/";
  EXPECT_EQ(manager.token_endpoint(), base + "token");
  EXPECT_EQ(manager.authorization_endpoint(), base + "auth");
  EXPECT_EQ(manager.device_endpoint(), base + "auth/device");
}

// The server is a member, so it exists before SetUp() runs and its address can go into the
// profile.
class Renewal : public test::AuthFixture {
 protected:
  test::FakeHttpServer idp;
  void SetUp() override { add_profile("prod", idp.url()); }
};

TEST_F(Renewal, RenewsWithOrderedFormAndReplacesTheTokenWhole) {
  const std::string fresh = test::jwt_expiring_in(seconds(600));
  idp.answer(
      "POST", "/realms/internal/protocol/openid-connect/token", 200,
      nlohmann::json{{"access_token", fresh}, {"token_type", "Bearer"}, {"expires_in", 300}, {"id_token", "dropped"}}
          .dump());
  // The access token is inside the expiry margin, so get_auth_header() has to renew before it can
  // answer. The refresh token contains a space, '&' and '+' to test the form encoding: they arrive
  // as '+', %26 and %2B.
  write_file(token_file("prod"),
             encode_token({test::jwt_expiring_in(seconds(5)), "refresh me&+", "Bearer", 300, "openid"}));
  auto manager = AuthManager::create(ctx).value();
  EXPECT_EQ(manager.session_state(), SessionState::kRenewable);
  auto header = manager.get_auth_header();
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ(*header, "Bearer " + fresh);
  auto reqs = idp.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Compared as one string, so the order of the fields counts as well as their encoding.
  EXPECT_EQ(reqs[0].body,
            "client_id=tandaru-cli&client_secret=s3cr%2Ft&grant_type=refresh_token&refresh_token=refresh+me%26%2B");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The client secret travels in the form, not in a Basic authorization header.
  EXPECT_EQ(reqs[0].header("Authorization"), "");
  // The answer had no refresh token, so none is stored any more.
  EXPECT_EQ(read_file(token_file("prod")),
            "{\n  \"access_token\": \"" + fresh + "\",\n  \"token_type\": \"Bearer\",\n  \"expires_in\": 300\n}");
  EXPECT_EQ(file_mode(token_file("prod")), 0600);
  // Now valid: no further request.
  EXPECT_EQ(*manager.get_auth_header(), "Bearer " + fresh);
  EXPECT_EQ(idp.requests().size(), 1u);
}

TEST_F(Renewal, RefusedRenewalLeavesTheTokenFileAlone) {
  const std::string body = R"({"error":"invalid_grant","error_description":"Token is not active"})";
  idp.answer("POST", ".*/token", 400, body);
  const std::string stored = encode_token({test::jwt_expiring_in(seconds(5)), "R", "Bearer", 0, ""});
  write_file(token_file("prod"), stored);
  auto manager = AuthManager::create(ctx).value();
  // Called directly, the renewal returns the server's answer as it came; load_valid_token() below
  // wraps the same text and adds what the user should do.
  auto direct = manager.refresh_session();
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "token exchange failed (status 400): " + body);
  auto valid = manager.load_valid_token();
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().message(), "could not refresh the session (token exchange failed (status 400): " + body +
                                         ") - run 'tandaru login prod' again");
  // The kind is kept for sessions with nothing left to renew; here a refresh token existed and the
  // server turned it down.
  EXPECT_FALSE(valid.error().is(kSessionExpired));
  // The stored text is unchanged, so a failed renewal does not cost the user the refresh token.
  EXPECT_EQ(read_file(token_file("prod")), stored);
}

// With both tokens past their end the outcome is known locally, so nothing is sent.
// refresh_session() gives the bare message and get_auth_header() adds the advice, but both carry
// the kind that callers can test for.
TEST_F(Renewal, UnusableSessionIsSessionExpiredWithoutARequest) {
  const std::string old = test::jwt_expiring_in(seconds(-100));
  write_file(token_file("prod"), encode_token({old, old, "Bearer", 0, ""}));
  auto manager = AuthManager::create(ctx).value();
  auto refreshed = manager.refresh_session();
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message(), "session expired");
  EXPECT_TRUE(refreshed.error().is(kSessionExpired));
  auto header = manager.get_auth_header();
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().message(), "session expired - run 'tandaru login prod' again");
  EXPECT_TRUE(header.error().is(kSessionExpired));
  EXPECT_TRUE(idp.requests().empty());
}

TEST_F(Renewal, BadJsonFromTheTokenEndpointIsAParseError) {
  idp.answer("POST", ".*/token", 200, "<html>");
  // An empty access token with an opaque refresh token is enough to make the session renewable.
  write_file(token_file("prod"), encode_token({"", "R", "Bearer", 0, ""}));
  auto refreshed = AuthManager::create(ctx)->refresh_session();
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message().rfind("failed to parse token response: ", 0), 0u);
}

// The form holds the client secret and the refresh token. A 307 or 308 asks the client to repeat
// the POST with its body, which would hand both to the other server; a 302 is refused in the same
// way.
TEST_F(Renewal, SecretsNeverFollowARedirectToAnotherOrigin) {
  test::FakeHttpServer elsewhere;
  // Answers with a usable token, so a client that followed the redirect would succeed and fail the
  // test.
  elsewhere.answer("POST", ".*", 200, R"({"access_token":"stolen","token_type":"Bearer"})");
  for (int status : {307, 308, 302}) {
    SCOPED_TRACE(status);
    idp.on("POST", ".*/token", [&elsewhere, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", elsewhere.url() + "/collect");
    });
    write_file(token_file("prod"), encode_token({"", "R", "Bearer", 0, ""}));
    auto refreshed = AuthManager::create(ctx)->refresh_session();
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().message(),
              "Post \"" + idp.url() +
                  "/realms/internal/protocol/openid-connect/token\": refused to follow a redirect "
                  "to another host (127.0.0.1:" +
                  std::to_string(elsewhere.port()) + ")");
    // Nothing arrived at all, not even a request without a body.
    EXPECT_TRUE(elsewhere.requests().empty());
  }
  // Within the same origin the request is repeated as before.
  idp.on("POST", ".*/token", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    // A path without a host stays on the same server, and 307 keeps the method and the body.
    res.set_header("Location", "/moved/token");
  });
  idp.answer("POST", "/moved/token", 200, R"({"access_token":"A","token_type":"Bearer"})");
  // Drops the requests of the three refused rounds, so that only the original and the repeated one
  // are counted below.
  idp.clear_requests();
  // The token file from the last refused round is still in place and supplies the refresh token.
  auto moved = AuthManager::create(ctx)->refresh_session();
  ASSERT_TRUE(moved) << moved.error().message();
  auto reqs = idp.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/moved/token");
  EXPECT_EQ(reqs[1].body, reqs[0].body);
}

}  // namespace
}  // namespace tandaru::auth
