// Sign-in of the Windows build against the fake identity provider of the
// Linux end-to-end tests: the device sign-in, a renewal with the refresh
// token, and the browser sign-in, which on Windows opens the browser only
// through `rundll32 url.dll,FileProtocolHandler <url>` (the stand-in of
// tests/windows, first on PATH, follows the URL like a browser).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/http.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "unit/auth/auth_test_support.hpp"
#include "wine/wine_runner.hpp"

namespace tandaru::test {
namespace {

using std::chrono::seconds;

const std::string kProfile = "dév";

// Serves both as the answer of the token endpoint and as the content of a token file that a test
// writes itself.
std::string token_json(const std::string& access, const std::string& refresh) {
  return nlohmann::json{{"access_token", access}, {"refresh_token", refresh}, {"token_type", "Bearer"}}.dump();
}

class WineAuth : public ::testing::Test {
 protected:
  WineRunner t;
  FakeHttpServer idp;
  TempDir scratch;
  const std::string fresh = jwt_expiring_in(seconds(600));
  // A negative lifetime puts the expiry a minute into the past, so the token is expired from the
  // start.
  const std::string stale = jwt_expiring_in(seconds(-60));

  void SetUp() override {
    t.set_env("TANDARU_STUB_LOG", windows_path(scratch / "stub.log"));
    // If this fails, GoogleTest skips the test body, so no test goes on without the profile.
    auto r = t.run({"profile", "add", kProfile, "https://api.example.test", idp.url(), "internal", "tandaru-cli"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  std::string token_file() const { return t.state_dir() + "/tokens/" + kProfile + ".json"; }
  // Compares only the end of the path, so the realm need not be spelled out: "/token" counts
  // ".../openid-connect/token" but not ".../auth/device".
  size_t count(const std::string& path_end) const {
    size_t n = 0;
    for (const auto& r : idp.requests()) n += r.path.ends_with(path_end) ? 1 : 0;
    return n;
  }
  std::vector<nlohmann::json> stub_calls() const {
    std::vector<nlohmann::json> calls;
    std::ifstream in(scratch / "stub.log");
    for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
    return calls;
  }
};

TEST_F(WineAuth, DeviceSignInStoresTheToken) {
  // The interval is the wait between polls in seconds, kept at 1 for a short test. The token
  // endpoint grants the token on the first poll, hence the count of exactly one below.
  idp.answer("POST", ".*/openid-connect/auth/device", 200,
             R"({"device_code":"D","user_code":"WXYZ-1234","verification_uri":"https://sso.example/device",)"
             R"("expires_in":600,"interval":1})");
  idp.answer("POST", ".*/openid-connect/token", 200, token_json(fresh, "R1"));
  auto r = t.run({"auth", "device", kProfile});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "🎯 Starting Device Code Flow authentication...\n"
            "🌐 Open this URL in your browser:\n   https://sso.example/device\n\n"
            "📋 Enter this code: WXYZ-1234\n\n⏳ Waiting for authentication...\n"
            "✅ Successfully logged in via device flow!\n🎉 You can now use addon commands.\n");
  ASSERT_TRUE(std::filesystem::exists(token_file()));
  auto stored = nlohmann::json::parse(read_file(token_file()));
  EXPECT_EQ(stored["access_token"], fresh);
  EXPECT_EQ(stored["refresh_token"], "R1");
  EXPECT_EQ(count("/token"), 1u);
  // No profile is named: the one from SetUp was the first added and is therefore active.
  auto status = t.run({"auth", "status"});
  EXPECT_EQ(status.out, "✅ Logged in to profile '" + kProfile + "' (https://api.example.test)\n");
  EXPECT_TRUE(stub_calls().empty()) << "the device sign-in opens no browser";
}

TEST_F(WineAuth, AnExpiredAccessTokenIsRenewedWithTheRefreshToken) {
  std::filesystem::create_directories(t.state_dir() + "/tokens");
  write_file(token_file(), token_json(stale, "refresh-1"));
  idp.answer("POST", ".*/openid-connect/token", 200, token_json(fresh, "refresh-2"));
  auto r = t.run({"login", kProfile});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "🔄 Session for profile '" + kProfile +
                       "' expired - renewing it...\n✅ Session renewed for profile '" + kProfile + "'!\n");
  auto requests = idp.requests();
  // The renewal is the only request, so the program tried no other sign-in before or after it.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("grant_type=refresh_token"), std::string::npos) << requests[0].body;
  EXPECT_NE(requests[0].body.find("refresh_token=refresh-1"), std::string::npos) << requests[0].body;
  auto stored = nlohmann::json::parse(read_file(token_file()));
  EXPECT_EQ(stored["access_token"], fresh);
  EXPECT_EQ(stored["refresh_token"], "refresh-2");
  auto token = t.run({"auth", "access-token"});
  EXPECT_EQ(token.out, fresh + "\n");
  EXPECT_TRUE(stub_calls().empty()) << "a renewal opens no browser";
}

TEST_F(WineAuth, BrowserSignInOpensTheUrlThroughRundll32) {
  // Plays a user who is already signed in: it redirects at once to the program's own address with
  // a code and the state it was sent. The parameter arrives decoded, so the state is escaped again
  // before it goes into the new URL.
  idp.on("GET", ".*/openid-connect/auth", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", req.get_param_value("redirect_uri") +
                                   "?code=browser-code&state=" + http::url_escape(req.get_param_value("state")));
  });
  idp.answer("POST", ".*/openid-connect/token", 200, token_json(fresh, "R1"));
  // $BROWSER is a Linux-build matter: set here, it must not be used.
  t.set_env("BROWSER", "Z:\\nonexistent\\browser.exe");
  auto r = t.run({"login", kProfile});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m,
                                std::regex("   URL: (http://127\\.0\\.0\\.1:\\d+/realms/internal/protocol/"
                                           "openid-connect/auth\\?client_id=tandaru-cli&[^\n]*)\n")))
      << r.out;
  const std::string url = m[1];
  EXPECT_NE(r.out.find("🔑 Authorization code received!\n✅ Successfully logged in to profile '" + kProfile + "'!\n"),
            std::string::npos)
      << r.out;
  auto calls = stub_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["program"], "rundll32");
  // The URL contains "&" and must still arrive whole, as a single argument.
  EXPECT_EQ(calls[0]["argv"], nlohmann::json::array({"url.dll,FileProtocolHandler", url}));
  EXPECT_EQ(calls[0]["ok"], true);
  // The browser's GET is among the recorded requests too and carries no code in its body, so only
  // the POST is checked. It must send the code from the redirect together with the PKCE verifier.
  for (const auto& req : idp.requests()) {
    if (req.method == "POST") {
      EXPECT_NE(req.body.find("code=browser-code&code_verifier="), std::string::npos) << req.body;
    }
  }
  EXPECT_EQ(nlohmann::json::parse(read_file(token_file()))["access_token"], fresh);
}

}  // namespace
}  // namespace tandaru::test
