// Sign-in, session and sign-out commands against an in-process fake identity
// provider, with a fake browser program as $BROWSER.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/http.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"
#include "unit/auth/auth_test_support.hpp"

namespace tandaru::test {
namespace {

using std::chrono::seconds;

// The client secret of the shipped defaults file.
const std::string kSecret = "Vq8mLz3NhX5pRb7TcW2kYd9GfJ4sHa6E";
// Begins with a line break, so a blank line separates it from the error line before it. The
// failed-login test compares it as the exact end of standard output, so a changed space or emoji
// in the tool's hints fails there.
const std::string kTroubleshooting =
    "\n💡 Troubleshooting:\n"
    "   1. Make sure you have internet connection\n"
    "   2. Check if Keycloak server is accessible\n"
    "   3. Try clearing your browser cache\n"
    "   4. Ensure no firewall blocking the random port\n";

// Serves both as the token endpoint's reply and as the content of a stored token file, so the tool
// must accept the same field names from both. An empty refresh leaves the key out instead of
// writing an empty string, which gives a session with nothing to renew it.
std::string token_json(const std::string& access, const std::string& refresh) {
  nlohmann::json j = {{"access_token", access}, {"token_type", "Bearer"}};
  if (!refresh.empty()) j["refresh_token"] = refresh;
  return j.dump();
}

// Google Test builds a new fixture for each test, so profiles, token files and recorded requests
// never carry over. A test picks its situation through three levers: the provider's answers, the
// token file on disk and FAKE_BROWSER_MODE. It then checks what the tool printed, what it stored
// and what the provider was asked.
class AuthCommands : public ::testing::Test {
 protected:
  ToolRunner t;
  FakeHttpServer idp;
  TempDir scratch;
  // Both tokens are made once per test, so expected output can be compared with the same string
  // that was stored. The 600 seconds are also the upper bound for expires_in in the JSON status
  // test.
  const std::string fresh = jwt_expiring_in(seconds(600));
  const std::string stale = jwt_expiring_in(seconds(-60));

  // Leaves one profile, "prod", whose sign-in server is the fake provider. Commands given without
  // a profile name therefore act on "prod" until a test adds or activates another one.
  void SetUp() override {
    t.set_env("BROWSER", std::string(TANDARU_STUB_DIR) + "/browser_follow");
    t.set_env("FAKE_BROWSER_PAGE", scratch / "page.html");
    // Plays a user who signs in at once: it redirects to the callback address the tool sent, with
    // a fixed code. The state has to come back unchanged, because the tool refuses a callback with
    // a different one. It is escaped again since httplib hands out decoded parameters. A state of
    // "abc" ends the address in "?code=browser-code&state=abc".
    idp.on("GET", ".*/openid-connect/auth", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", req.get_param_value("redirect_uri") +
                                     "?code=browser-code&state=" + http::url_escape(req.get_param_value("state")));
    });
    add("prod");
  }
  void add(const std::string& name) {
    // A failed ASSERT leaves only this helper, not the test that called it, so later failures in
    // the same test may just follow from a profile that was not added.
    auto r = t.run({"profile", "add", name, "https://api." + name + ".example", idp.url(), "internal", "tandaru-cli"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
  }
  std::string token_file(const std::string& name) { return t.state_dir() + "/tokens/" + name + ".json"; }
  // Writes the session straight to disk, so a test can start from any state without a sign-in. The
  // folder is created here because no earlier login may have made it.
  void store_token(const std::string& name, const std::string& access, const std::string& refresh) {
    std::filesystem::create_directories(t.state_dir() + "/tokens");
    write_file(token_file(name), token_json(access, refresh));
  }
  // Matches on the end of the path, so callers need not spell out the realm: "/token" finds
  // "/realms/internal/protocol/openid-connect/token", while "/auth" does not match
  // ".../auth/device". The length test must come first, since the unsigned subtraction would wrap
  // for a path shorter than the ending. The total covers the whole test so far, not just the last
  // command.
  size_t count(const std::string& method, const std::string& path_end) {
    size_t n = 0;
    for (const auto& r : idp.requests()) {
      if (r.method == method && r.path.size() >= path_end.size() &&
          r.path.compare(r.path.size() - path_end.size(), path_end.size(), path_end) == 0) {
        ++n;
      }
    }
    return n;
  }
  // Commands should go through here rather than t.run, because each call also checks that the
  // client secret shows up in neither stream. The checks are EXPECT, so the caller still gets the
  // result and makes its own comparisons.
  RunResult run(const std::vector<std::string>& args) {
    auto r = t.run(args);
    EXPECT_EQ(r.out.find(kSecret), std::string::npos);
    EXPECT_EQ(r.err.find(kSecret), std::string::npos);
    return r;
  }
};

TEST_F(AuthCommands, LoginSignsInThroughTheBrowserAndActivatesTheProfile) {
  add("staging");
  // The reply holds two fields more than the tool keeps: id_token and refresh_expires_in must be
  // missing from the file compared below.
  idp.answer("POST", ".*/openid-connect/token", 200,
             R"({"access_token":")" + fresh +
                 R"(","refresh_token":"R1","token_type":"Bearer","expires_in":300,"scope":"openid email",)"
                 R"("id_token":"dropped","refresh_expires_in":1800})");
  auto r = run({"login", "staging"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // regex_match has to cover the whole output, so an extra or missing line fails. The \1 ties the
  // callback address to the printed port: after "Port: 43211" only "localhost%3A43211" fits. 43
  // characters is the length of 32 bytes in unpadded base64url (256 bits / 6, rounded up), which
  // an S256 challenge must have.
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("🔐 Tandaru Authentication \\(Profile: staging\\)\nRealm: internal\nClient: tandaru-cli\n"
                        "SSO URL: http://127\\.0\\.0\\.1:\\d+\n\n"
                        "🌐 Opening browser for Keycloak authentication\\.\\.\\.\n   Port: (\\d+)\n"
                        "   URL: http://127\\.0\\.0\\.1:\\d+/realms/internal/protocol/openid-connect/auth\\?"
                        "client_id=tandaru-cli&code_challenge=[A-Za-z0-9_-]{43}&code_challenge_method=S256&"
                        "redirect_uri=http%3A%2F%2Flocalhost%3A\\1%2Fcallback&response_type=code&"
                        "scope=openid\\+profile\\+email&state=[A-Za-z0-9_-]{43}\n\n"
                        "⏳ Waiting for authentication callback\\.\\.\\.\n"
                        "🔑 Authorization code received!\n"
                        "✅ Successfully logged in to profile 'staging'!\n"
                        "🎉 You can now use addon commands\\.\n"
                        "🎯 Profile 'staging' is now active\n")))
      << r.out;
  // Compared byte for byte: two-space indent, this key order and no line break at the end.
  EXPECT_EQ(read_file(token_file("staging")),
            "{\n  \"access_token\": \"" + fresh +
                "\",\n  \"refresh_token\": \"R1\",\n  \"token_type\": \"Bearer\",\n  \"expires_in\": 300,\n"
                "  \"scope\": \"openid email\"\n}");
  // Tokens are readable by the owner alone, and so is the folder that holds them.
  EXPECT_EQ(file_mode(token_file("staging")), 0600);
  EXPECT_EQ(file_mode(t.state_dir() + "/tokens"), 0700);
  EXPECT_NE(read_file(scratch / "page.html").find("✅ Authorization Successful!"), std::string::npos);
  // The browser's GET requests are recorded as well and are skipped. The comparison stops after
  // "code_verifier=" because the verifier differs from run to run.
  for (const auto& req : idp.requests()) {
    if (req.method != "POST") continue;
    EXPECT_NE(req.body.find("client_secret=" + kSecret + "&code=browser-code&code_verifier="), std::string::npos)
        << req.body;
  }
  // rfind with position 0 tests for a prefix without searching the rest. "prod" was added first,
  // so seeing "staging" as active shows that the login switched the profile.
  EXPECT_EQ(run({"profile", "show"}).out.rfind("🏷️  Profile: staging (active)\n", 0), 0u);
  EXPECT_EQ(run({"auth", "status"}).out, "✅ Logged in to profile 'staging' (https://api.staging.example)\n");
}

TEST_F(AuthCommands, CallbacksWithoutAUsableCodeFailTheLogin) {
  struct Case {
    std::string mode;
    std::string error;
  };
  const Case cases[] = {
      {"error", "authorization failed: access_denied"},
      {"nocode", "authorization code not received"},
  };
  // Both cases run against the same profile and provider. That works because a failed login stores
  // nothing, which the last check of the loop confirms each time.
  for (const auto& c : cases) {
    t.set_env("FAKE_BROWSER_MODE", c.mode);
    auto r = run({"auth", "login"});
    EXPECT_EQ(r.exit_code, 1) << c.mode;
    const std::string tail =
        "⏳ Waiting for authentication callback...\n❌ Authentication failed: " + c.error + "\n" + kTroubleshooting;
    // Only the end of the output is compared, since the start holds a random port and state.
    // Without this guard a shorter output would wrap the subtraction, and substr would throw
    // instead of reporting the text.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_NE(read_file(scratch / "page.html").find("❌ Authorization Failed"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(token_file("prod")));
  }
  // Covers both cases together: without a usable code the tool must stop before it asks for a
  // token.
  EXPECT_EQ(count("POST", "/token"), 0u);
}

TEST_F(AuthCommands, AForgedCallbackIsRefusedAndTheRealOneStillSignsIn) {
  idp.answer("POST", ".*/openid-connect/token", 200, token_json(fresh, "R"));
  t.set_env("FAKE_BROWSER_MODE", "wrongstate");
  auto r = run({"auth", "login"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(r.out.ends_with("✅ Successfully logged in to profile 'prod'!\n🎉 You can now use addon commands.\n"))
      << r.out;
  // Two callbacks arrive in one login. The page for the forged one is kept under the ".first" name
  // and shows the refusal, and page.html shows the success of the real one. So a wrong state must
  // not end the wait for the callback.
  EXPECT_NE(read_file(scratch / "page.html.first").find("Error: the callback does not belong to this sign-in."),
            std::string::npos);
  EXPECT_NE(read_file(scratch / "page.html").find("✅ Authorization Successful!"), std::string::npos);
  // A single exchange for two callbacks: the forged code must not even be tried. The loop below
  // confirms that it reached the provider in no request body.
  ASSERT_EQ(count("POST", "/token"), 1u);
  for (const auto& req : idp.requests()) EXPECT_EQ(req.body.find("stolen-code"), std::string::npos) << req.body;
}

TEST_F(AuthCommands, AFailedCodeExchangeShowsTheErrorPage) {
  idp.answer("POST", ".*/openid-connect/token", 400, R"({"error":"invalid_grant"})");
  auto r = run({"auth", "login"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  // The page names the status of the token exchange, so the tool can answer the browser only once
  // the exchange is over. Replying as soon as the code arrives would show success for a login that
  // then fails.
  const std::string page = read_file(scratch / "page.html");
  EXPECT_EQ(page.find("Authorization Successful"), std::string::npos) << page;
  EXPECT_NE(page.find("Error: token exchange failed (status 400)"), std::string::npos) << page;
}

TEST_F(AuthCommands, StatusReportsEachSessionStateWithoutContactingTheProvider) {
  struct Case {
    std::string access, refresh;  // both empty: no token file
    int exit_code;
    std::string out;
  };
  // The refresh token is a JWT here too, so its own expiry decides between the last two cases:
  // expired access with a live refresh token still counts as logged in, and with both expired the
  // session is over.
  const Case cases[] = {
      {"", "", 1, "❌ Not logged in to profile 'prod' - run 'tandaru login prod' first\n"},
      {fresh, "", 0, "✅ Logged in to profile 'prod' (https://api.prod.example)\n"},
      {stale, fresh, 0,
       "✅ Logged in to profile 'prod' (https://api.prod.example) - the access token expired and is renewed on the "
       "next command\n"},
      {stale, stale, 1, "❌ Session for profile 'prod' expired - run 'tandaru login prod' again\n"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, which the case without a file depends on. Removing a
    // file that does not exist is no error.
    std::filesystem::remove(token_file("prod"));
    if (!c.access.empty()) store_token("prod", c.access, c.refresh);
    for (const auto& args : std::vector<std::vector<std::string>>{{"auth", "status"}, {"auth", "status", "prod"}}) {
      auto r = run(args);
      EXPECT_EQ(r.exit_code, c.exit_code) << c.out;
      EXPECT_EQ(r.out, c.out);
    }
  }
  auto missing = run({"auth", "status", "nosuch"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "❌ profile 'nosuch' not found: profile 'nosuch' not found\n");
  // Holds for every status call above, including the one with an expired access token: status
  // announces the renewal but does not carry it out.
  EXPECT_TRUE(idp.requests().empty());

  ToolRunner empty;
  auto none = empty.run({"auth", "status"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "❌ No active profile configured.\n💡 Run 'tandaru profile list' to see available profiles\n");
}

TEST_F(AuthCommands, LoginReusesOrRenewsTheSessionBeforeOpeningTheBrowser) {
  // The four logins below build on each other through one token file and one provider: a valid
  // session is reused, an expired one is renewed, a refused renewal leads to the browser, and two
  // expired tokens lead there directly.
  store_token("prod", fresh, "");
  auto valid = run({"auth", "login"});
  EXPECT_EQ(valid.exit_code, 0);
  EXPECT_EQ(valid.out, "✅ Already logged in to profile 'prod'!\n");

  store_token("prod", stale, "refresh-1");
  idp.answer("POST", ".*/openid-connect/token", 200, token_json(fresh, "refresh-2"));
  auto renewed = run({"login", "prod"});
  EXPECT_EQ(renewed.exit_code, 0);
  EXPECT_EQ(renewed.out,
            "🔄 Session for profile 'prod' expired - renewing it...\n✅ Session renewed for profile 'prod'!\n");
  // The provider handed out a new refresh token, and that one must replace the old one on disk.
  // Keeping "refresh-1" would make the next renewal use a token already spent.
  EXPECT_NE(read_file(token_file("prod")).find("refresh-2"), std::string::npos);
  EXPECT_EQ(count("GET", "/auth"), 0u);

  // A refused renewal falls back to the browser.
  store_token("prod", stale, "refresh-2");
  // Tells the two requests of one login apart: the first is the renewal, refused with 400, and the
  // second is the code exchange after the browser sign-in. The handler holds this variable by
  // reference, so no command may reach the provider once the test body has ended.
  int calls = 0;
  idp.on("POST", ".*/openid-connect/token", [&](const httplib::Request&, httplib::Response& res) {
    if (++calls == 1) {
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant"})", "application/json");
    } else {
      res.set_content(token_json(fresh, "refresh-3"), "application/json");
    }
  });
  auto again = run({"auth", "login", "prod"});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(again.out.rfind("🔄 Session for profile 'prod' expired - renewing it...\n"
                            "⚠️  Could not renew the session (token exchange failed (status 400): "
                            "{\"error\":\"invalid_grant\"}) - signing in again.\n"
                            "🔐 Tandaru Authentication (Profile: prod)\n",
                            0),
            0u)
      << again.out;
  // The count runs from the start of the test, so 1 means that only the refused renewal opened the
  // browser.
  EXPECT_EQ(count("GET", "/auth"), 1u);
  EXPECT_NE(read_file(token_file("prod")).find("refresh-3"), std::string::npos);

  // With the refresh token expired as well, a renewal cannot succeed. The output must start with
  // the "signing in again" line and no attempt to renew.
  store_token("prod", stale, stale);
  auto expired = run({"auth", "login"});
  EXPECT_EQ(expired.out.rfind("🔑 Session for profile 'prod' expired - signing in again.\n🔐 Tandaru", 0), 0u)
      << expired.out;
}

TEST_F(AuthCommands, LogoutRemovesOnlyALiveSession) {
  store_token("prod", stale, stale);
  auto expired = run({"auth", "logout"});
  EXPECT_EQ(expired.exit_code, 0);
  // An expired session counts as not logged in: the command still ends with 0, but it leaves the
  // file where it is.
  EXPECT_EQ(expired.out, "⚠️  Not currently logged in to profile 'prod'.\n");
  EXPECT_TRUE(std::filesystem::exists(token_file("prod")));

  store_token("prod", fresh, "");
  auto live = run({"auth", "logout", "prod"});
  EXPECT_EQ(live.exit_code, 0);
  EXPECT_EQ(live.out, "✅ Successfully logged out from profile 'prod'!\n");
  EXPECT_FALSE(std::filesystem::exists(token_file("prod")));

  ToolRunner empty;
  auto none = empty.run({"auth", "logout"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out,
            "❌ no active profile configured. Please add and set an active profile first:\n"
            "  tandaru profile add <name> <url> <sso-url> <realm> <client-id>\n"
            "  tandaru profile use <name>\n");
}

TEST_F(AuthCommands, TokenCommandExchangesAPastedCode) {
  idp.answer("POST", ".*/openid-connect/token", 200, token_json(fresh, "R"));
  // An empty paste is refused before any request.
  for (const char* code : {"", "  "}) {
    // Blanks count as empty. The test for no requests after the loop shows that neither value was
    // sent.
    auto blank = run({"auth", "token", code});
    EXPECT_EQ(blank.exit_code, 1);
    EXPECT_EQ(blank.out,
              "❌ The authorization code is empty - pass the value of the code parameter from the address the "
              "browser was sent to\n");
  }
  EXPECT_TRUE(idp.requests().empty());

  auto r = run({"auth", "token", "pasted/code"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "🔄 Exchanging authorization code for token...\n✅ Successfully logged in to Tandaru!\n"
            "🎉 You can now use addon commands.\n");
  auto reqs = idp.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Comparing the whole body also shows what is absent: there is no code_verifier, unlike in the
  // browser login. The slash in the pasted code arrives as %2F, and the callback address uses the
  // fixed port 8080 instead of a random one.
  EXPECT_EQ(reqs[0].body, "client_id=tandaru-cli&client_secret=" + kSecret +
                              "&code=pasted%2Fcode&grant_type=authorization_code&"
                              "redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fcallback");
  // The exchange above left a valid session, so this second code is never sent and the request
  // count stays at 1.
  auto again = run({"auth", "token", "other"});
  EXPECT_EQ(again.out, "✅ Already logged in!\n");
  EXPECT_EQ(idp.requests().size(), 1u);

  ToolRunner empty;
  auto none = empty.run({"auth", "token", "x"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out,
            "🔄 Exchanging authorization code for token...\n"
            "❌ Failed to exchange code: no active profile configured. Please add and set an active profile first:\n"
            "  tandaru profile add <name> <url> <sso-url> <realm> <client-id>\n  tandaru profile use <name>\n");
}

TEST_F(AuthCommands, DeviceSignInStoresTheToken) {
  // A live session ends the device sign-in before any request, just as it does for the browser
  // login. The file is removed afterwards so that the second call really signs in.
  store_token("prod", fresh, "");
  auto valid = run({"auth", "device"});
  EXPECT_EQ(valid.exit_code, 0);
  EXPECT_EQ(valid.out, "✅ Already logged in to profile 'prod'!\n");
  EXPECT_TRUE(idp.requests().empty());

  std::filesystem::remove(token_file("prod"));
  // The interval is in seconds, so 1 keeps the wait for the token short. The reply also offers a
  // complete address with the code in it, but the expected output shows the plain address and the
  // code separately.
  idp.answer("POST", ".*/openid-connect/auth/device", 200,
             R"({"device_code":"D","user_code":"WXYZ-1234","verification_uri":"https://sso.example/device",)"
             R"("verification_uri_complete":"https://sso.example/device?user_code=WXYZ-1234","expires_in":600,)"
             R"("interval":1})");
  idp.answer("POST", ".*/openid-connect/token", 200, token_json(fresh, "R"));
  auto r = run({"auth", "device", "prod"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "🎯 Starting Device Code Flow authentication...\n"
            "🌐 Open this URL in your browser:\n   https://sso.example/device\n\n"
            "📋 Enter this code: WXYZ-1234\n\n⏳ Waiting for authentication...\n"
            "✅ Successfully logged in via device flow!\n🎉 You can now use addon commands.\n");
  EXPECT_EQ(file_mode(token_file("prod")), 0600);
  EXPECT_EQ(count("POST", "/token"), 1u);
}

TEST_F(AuthCommands, ANameThatCannotHoldATokenIsRefusedBeforeSignIn) {
  // A hand-edited store; the tool itself no longer adds such names.
  const std::string name(200, 'n');
  // The profile is marked active, so the commands without a name reach it too. Its 200-byte name
  // is over the limit of 128 bytes for a name that must also serve as a token file name.
  write_file(t.state_dir() + "/profiles.json", R"([{"name":")" + name + R"(","url":"https://api","sso_url":")" +
                                                   idp.url() +
                                                   R"(","realm":"internal","client_id":"c","active":true}])");
  const std::string want = "❌ Cannot sign in to profile '" + name + "': invalid profile name: longer than 128 bytes\n";
  // Covers each way to sign in. All must give the same single line, which means the name is
  // checked before the browser opens, a device code is requested or a pasted code is exchanged.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"auth", "login"}, {"auth", "device"}, {"login", name}, {"auth", "token", "pasted"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 1) << args[1];
    EXPECT_EQ(r.out, want) << args[1];
  }
  EXPECT_TRUE(idp.requests().empty());
}

TEST_F(AuthCommands, LoginHelpShowsTheFullAddCommand) {
  auto r = run({"login", "--help"});
  EXPECT_NE(r.out.find("  tandaru profile add <name> <url> <sso-url> <realm> <client-id>\n"), std::string::npos)
      << r.out;
}

TEST_F(AuthCommands, LoginWithAnUnknownProfileShowsTheHints) {
  auto r = run({"login", "nosuch"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "❌ profile 'nosuch' not found: profile 'nosuch' not found\n\n"
            "💡 Available commands:\n"
            "   tandaru profile add <name> <url> <sso-url> <realm> <client-id>  # Add a new profile\n"
            "   tandaru profile list                        # List all profiles\n");
  // Too many arguments are reported on standard error, unlike the unknown profile above, whose
  // message goes to standard output.
  auto args = run({"auth", "status", "a", "b"});
  EXPECT_EQ(args.exit_code, 1);
  EXPECT_NE(args.err.find("accepts at most 1 arg(s), received 2"), std::string::npos);
}

TEST_F(AuthCommands, StatusAsJsonGivesStateAndExpiryButNoToken) {
  struct Case {
    std::string access, refresh;  // both empty: no token file
    int exit_code;
    std::string state;
    bool logged_in;
    bool has_expiry;
  };
  const Case cases[] = {
      {"", "", 1, "none", false, false},
      {fresh, "", 0, "valid", true, true},
      {stale, fresh, 0, "renewable", true, true},
      {stale, stale, 1, "expired", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    std::filesystem::remove(token_file("prod"));
    if (!c.access.empty()) store_token("prod", c.access, c.refresh);
    // The format name in any letter case.
    for (const auto& [flag, format] :
         std::vector<std::pair<std::string, std::string>>{{"-o", "json"}, {"--output", "JSON"}, {"-o", "Json"}}) {
      auto r = run({"auth", "status", flag, format});
      EXPECT_EQ(r.exit_code, c.exit_code);
      EXPECT_EQ(r.err, "");
      // parse throws on anything besides one JSON document, so a stray message on standard output
      // fails the test.
      auto doc = nlohmann::json::parse(r.out);
      EXPECT_EQ(doc["profile"], "prod");
      EXPECT_EQ(doc["url"], "https://api.prod.example");
      EXPECT_EQ(doc["state"], c.state);
      EXPECT_EQ(doc["logged_in"], c.logged_in);
      if (c.has_expiry) {
        EXPECT_TRUE(
            std::regex_match(doc["expires_at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
            << doc["expires_at"];
      } else {
        EXPECT_TRUE(doc["expires_at"].is_null());
      }
      if (c.access == fresh) {
        // The token had 600 seconds when the fixture was built. The lower bound leaves 100 seconds
        // for the test itself to run.
        EXPECT_GT(doc["expires_in"].get<long long>(), 500);
        EXPECT_LE(doc["expires_in"].get<long long>(), 600);
      } else if (c.has_expiry) {
        // An expired token reports 0 rather than a negative number: stale ran out 60 seconds ago
        // and does not give -60.
        EXPECT_EQ(doc["expires_in"], 0);
      }
      // The guard is needed because searching for an empty string succeeds at position 0 in any
      // output.
      if (!c.access.empty()) {
        EXPECT_EQ(r.out.find(c.access), std::string::npos) << "token leaked";
      }
    }
  }
  EXPECT_TRUE(idp.requests().empty());

  // Failures before a state is known: stderr only.
  auto missing = run({"auth", "status", "nosuch", "-o", "json"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "❌ profile 'nosuch' not found: profile 'nosuch' not found\n");
  // No profile at all: still a document for the script, with the state
  // "none", and the same exit status.
  ToolRunner empty;
  auto none = empty.run({"auth", "status", "-o", "json"});
  EXPECT_EQ(none.exit_code, 1);
  // Comparing parsed documents ignores spacing and key order but still demands exactly these keys,
  // each of them null where nothing is known.
  EXPECT_EQ(nlohmann::json::parse(none.out), nlohmann::json::parse(R"({"profile":null,"url":null,"state":"none",
      "logged_in":false,"expires_at":null,"expires_in":null})"));
  EXPECT_NE(none.err.find("❌ No active profile configured.\n"), std::string::npos);
  // Run without any profile on purpose: the format error is the only line, so the format is
  // checked before a profile is looked up.
  auto bad = empty.run({"auth", "status", "-o", "yaml"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "Error: invalid output format \"yaml\" (use json)\n");
}

TEST_F(AuthCommands, AccessTokenWithoutAUsableSessionFailsOnStderr) {
  struct Case {
    std::string access, refresh;
    std::string err;
  };
  const Case cases[] = {
      {"", "", "❌ Not logged in to profile 'prod' - run 'tandaru login prod' first\n"},
      {stale, stale, "❌ Session for profile 'prod' expired - run 'tandaru login prod' again\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(token_file("prod"));
    if (!c.access.empty()) store_token("prod", c.access, c.refresh);
    // A script captures this command's output as the token, so a failure must leave standard
    // output empty and explain itself on standard error.
    auto r = run({"auth", "access-token"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  store_token("prod", fresh, "");
  auto valid = run({"auth", "access-token", "prod"});
  EXPECT_EQ(valid.exit_code, 0);
  // Exactly the token and one line break, with no label or emoji.
  EXPECT_EQ(valid.out, fresh + "\n");
  EXPECT_EQ(valid.err, "");
  auto unknown = run({"auth", "access-token", "nosuch"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "❌ profile 'nosuch' not found: profile 'nosuch' not found\n");
  EXPECT_TRUE(idp.requests().empty());
}

}  // namespace
}  // namespace tandaru::test
