/*
 * Runs the browser sign-in against a fake identity provider, with threads that play the browser.
 * The sign-in passes its authorization URL to a browser opener. A thread started there visits the
 * URL, is redirected to the local callback, and stores the page it gets. Meanwhile the test thread
 * waits in authorize_with_callback, which exchanges the code at the provider's token endpoint.
 * Tests join the browser threads before they read the pages. The remaining tests cover the
 * timeout, a busy port, the code exchange on its own and the choice of port.
 */
#include "auth/browser_signin.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "auth_test_support.hpp"
#include "base/http.hpp"
#include "support/fake_http_server.hpp"

namespace tandaru::auth {
namespace {

// Returns the decoded value of the first parameter with this name, or an empty string if there is
// none. The leading ? or & and the = after the name keep "code" from matching inside
// "code_challenge". For example, "?x=a%2Fb+c" gives "a/b c" for x.
std::string param(const std::string& url, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(url, m, std::regex("[?&]" + name + "=([^&]*)"))) return "";
  std::string v = m[1];
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%') {
      // Two hex digits must follow the percent sign, since stoi throws on anything that is not a
      // number. "%3A" becomes 58, a colon, and the extra step of two with the loop's own ++i moves
      // past all three characters.
      out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += v[i] == '+' ? ' ' : v[i];
    }
  }
  return out;
}

// The map sorts its keys, so the order in which the fields were sent goes into names. That vector
// is appended to, so pass an empty one.
std::map<std::string, std::string> form_fields_in_order(const std::string& body, std::vector<std::string>& names) {
  std::map<std::string, std::string> out;
  std::stringstream ss(body);
  std::string pair;
  while (std::getline(ss, pair, '&')) {
    auto eq = pair.find('=');
    names.push_back(pair.substr(0, eq));
    // The added "?" makes the pair look like a query string, so param can do the decoding.
    out[pair.substr(0, eq)] = param("?" + pair, pair.substr(0, eq));
  }
  return out;
}

// The PKCE S256 transform: base64url over the raw 32 digest bytes, not over their hex text.
std::string s256(const std::string& verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  std::string raw(reinterpret_cast<char*>(d), sizeof d);
  return base64url::encode(raw);
}

// The tests rely on redirects being followed, so that a visit to the authorization URL returns the
// callback page. A transport error is returned as the page text and then shows up in the failing
// comparison.
std::string get(const std::string& url) {
  http::Request req;
  req.url = url;
  req.timeout = std::chrono::seconds(10);
  auto resp = http::perform(req);
  return resp ? resp->body : "transport error: " + resp.error().message();
}

class BrowserSignIn : public test::AuthFixture {
 protected:
  test::FakeHttpServer idp;
  std::ostringstream out;
  // A thread that is still joinable when it is destroyed ends the process, so each one is joined,
  // either in the test or in TearDown.
  std::vector<std::thread> browsers;
  // Filled by the browser threads under pages_mutex. Tests read it without the lock, which is
  // sound only after the threads are joined.
  std::vector<std::string> pages;
  std::mutex pages_mutex;

  void SetUp() override {
    add_profile("prod", idp.url());
    ctx.out = &out;
    // The provider sends the browser back to the callback with a code and
    // the state it was given.
    idp.on("GET", ".*/openid-connect/auth", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      // get_param_value returns the decoded state, so it has to be escaped again before it goes
      // into the new URL.
      res.set_header("Location", req.get_param_value("redirect_uri") +
                                     "?code=the-code&state=" + http::url_escape(req.get_param_value("state")));
    });
  }
  void TearDown() override {
    // Joining a thread twice throws, so a test that joins the browsers itself must also clear the
    // vector.
    for (auto& t : browsers) t.join();
  }
  AuthManager manager() {
    auto m = AuthManager::create(ctx).value();
    AuthTiming timing;
    // Bounds a sign-in whose callback never comes. It is longer than the 10 seconds that one page
    // request may take.
    timing.callback_wait = std::chrono::seconds(20);
    m.set_timing(timing);
    return m;
  }
  // A browser that visits each URL made from the authorization URL in turn.
  void browse(BrowserSignin& m, std::function<std::vector<std::string>(const std::string&)> targets,
              bool launch_fails = false) {
    m.set_browser_opener([this, targets, launch_fails](const std::string& url) -> Status {
      // The visits run on their own thread because the callback page is held until the code has
      // been exchanged. Fetching it inside the opener would keep the sign-in from ever getting
      // that far. The thread outlives this call, so url and targets are copied into it.
      browsers.emplace_back([this, targets, url] {
        for (const auto& target : targets(url)) {
          std::string page = get(target);
          // The lock is taken after the request, so a page that is slow to arrive blocks nobody
          // else.
          std::lock_guard<std::mutex> lock(pages_mutex);
          pages.push_back(page);
        }
      });
      // The thread is already running at this point. It plays a user who opens the printed URL by
      // hand after the launch failed.
      if (launch_fails) return fail("no browser here");
      return {};
    });
  }
  void token_endpoint_answers(int status, const std::string& body) {
    idp.answer("POST", ".*/openid-connect/token", status, body);
  }
  std::vector<test::RecordedRequest> token_requests() {
    std::vector<test::RecordedRequest> out_reqs;
    for (auto& r : idp.requests()) {
      // The same server also records the browser's GET to the authorization endpoint, which must
      // not count as a token request.
      if (r.method == "POST") out_reqs.push_back(r);
    }
    return out_reqs;
  }
};

TEST_F(BrowserSignIn, FullRoundTripWithStateAndPkce) {
  token_endpoint_answers(200, R"({"access_token":"A","refresh_token":"R","token_type":"Bearer","expires_in":300})");
  auto m = manager();
  BrowserSignin signin(m);
  browse(signin, [](const std::string& url) { return std::vector<std::string>{url}; });
  auto token = signin.authorize_with_callback();
  ASSERT_TRUE(token) << token.error().message() << "\n" << out.str();
  EXPECT_EQ(token->access_token, "A");
  EXPECT_EQ(token->refresh_token, "R");

  std::smatch match;
  const std::string printed = out.str();
  // regex_match has to cover the whole output, so an extra or missing line fails too. The groups
  // capture the port and the URL for the checks below.
  ASSERT_TRUE(std::regex_match(printed, match,
                               std::regex("🌐 Opening browser for Keycloak authentication...\n"
                                          "   Port: (\\d+)\n"
                                          "   URL: (\\S+)\n\n"
                                          "⏳ Waiting for authentication callback...\n"
                                          "🔑 Authorization code received!\n")))
      << printed;
  int port = std::stoi(match[1]);
  EXPECT_GE(port, 8000);
  EXPECT_LE(port, 9999);
  const std::string url = match[2];
  const std::string redirect = "http://localhost:" + std::to_string(port) + "/callback";
  EXPECT_EQ(url.rfind(idp.url() + "/realms/internal/protocol/openid-connect/auth?client_id=tandaru-cli&"
                                  "code_challenge=",
                      0),
            0u)
      << url;
  EXPECT_NE(url.find("&code_challenge_method=S256&redirect_uri=http%3A%2F%2Flocalhost%3A" + std::to_string(port) +
                     "%2Fcallback&response_type=code&scope=openid+profile+email&state="),
            std::string::npos)
      << url;
  const std::string state = param(url, "state");
  // A base64url character carries 6 bits: 22 of them make 132, while 21 would make only 126.
  EXPECT_GE(state.size(), 22u);  // at least 128 bits

  auto reqs = token_requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::vector<std::string> names;
  auto fields = form_fields_in_order(reqs[0].body, names);
  // The fields are sent in alphabetical order, which the map alone could not show.
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "client_secret", "code", "code_verifier", "grant_type",
                                             "redirect_uri"}));
  EXPECT_EQ(fields["client_secret"], "s3cr/t");
  EXPECT_EQ(fields["code"], "the-code");
  EXPECT_EQ(fields["grant_type"], "authorization_code");
  EXPECT_EQ(fields["redirect_uri"], redirect);
  // Ties the two halves of PKCE together: the verifier sent with the code must hash to the
  // challenge that was in the authorization URL.
  EXPECT_EQ(s256(fields["code_verifier"]), param(url, "code_challenge"));
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");

  // authorize_with_callback may return before the browser thread has stored its page, so the join
  // has to come before pages is read.
  for (auto& t : browsers) t.join();
  browsers.clear();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_NE(pages[0].find("<title>Tandaru CLI - Success</title>"), std::string::npos);
  EXPECT_NE(pages[0].find("✅ Authorization Successful!"), std::string::npos);
  EXPECT_NE(pages[0].find("window.close"), std::string::npos);
}

TEST_F(BrowserSignIn, CallbacksThatCarryNoUsableCodeFailTheSignIn) {
  struct Case {
    std::string query;  // "{state}" is replaced by the sign-in's state
    std::string error;
    std::string page_text;
  };
  // An error takes precedence over a code in the same query, and it ends the sign-in whichever
  // state comes with it. The encoded "<b>x" appears decoded in the returned message but
  // HTML-escaped in the page. An empty query is treated like one that has a state and no code.
  const Case cases[] = {
      {"error=access_denied&state={state}", "authorization failed: access_denied", "Error: access_denied"},
      {"code=c&error=%3Cb%3Ex&state={state}", "authorization failed: <b>x", "Error: &lt;b&gt;x"},
      {"state={state}", "authorization code not received", "No authorization code received."},
      {"", "authorization code not received", "No authorization code received."},
      {"error=access_denied&state=other", "authorization failed: access_denied", "Error: access_denied"},
  };
  for (const auto& c : cases) {
    pages.clear();
    auto m = manager();
    BrowserSignin signin(m);
    browse(signin, [&c](const std::string& url) {
      std::string q = std::regex_replace(c.query, std::regex("\\{state\\}"), http::url_escape(param(url, "state")));
      // The callback address comes from the authorization URL, since the port is different for
      // each sign-in.
      return std::vector<std::string>{param(url, "redirect_uri") + "?" + q};
    });
    auto token = signin.authorize_with_callback();
    ASSERT_FALSE(token) << c.query;
    EXPECT_EQ(token.error().message(), c.error);
    for (auto& t : browsers) t.join();
    browsers.clear();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_NE(pages[0].find("❌ Authorization Failed"), std::string::npos) << pages[0];
    EXPECT_NE(pages[0].find(c.page_text), std::string::npos) << pages[0];
  }
  // The requests are never cleared in the loop, so this covers all the rounds: none of them may
  // reach the token endpoint.
  EXPECT_TRUE(token_requests().empty());
}

TEST_F(BrowserSignIn, CodesWithAForeignStateAreRefusedAndTheWaitGoesOn) {
  token_endpoint_answers(200, R"({"access_token":"A","token_type":"Bearer"})");
  auto m = manager();
  BrowserSignin signin(m);
  // Another local process calls the callback first, with a wrong state and
  // with none; then the real redirect arrives.
  browse(signin, [](const std::string& url) {
    std::string callback = param(url, "redirect_uri");
    // The browser waits for each page before it goes on, so both forged calls are answered before
    // the real redirect. A refusal must therefore be answered at once, not held until the sign-in
    // ends.
    return std::vector<std::string>{callback + "?code=forged&state=wrong", callback + "?code=forged", url};
  });
  auto token = signin.authorize_with_callback();
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->access_token, "A");
  auto reqs = token_requests();
  // One exchange, made with the provider's code, shows that the forged codes were never sent on.
  ASSERT_EQ(reqs.size(), 1u);
  std::vector<std::string> names;
  EXPECT_EQ(form_fields_in_order(reqs[0].body, names)["code"], "the-code");
  for (auto& t : browsers) t.join();
  browsers.clear();
  ASSERT_EQ(pages.size(), 3u);
  // Pages are stored in the order of the visits, so the first two belong to the forged calls.
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(pages[i].find("❌ Authorization Failed"), std::string::npos) << pages[i];
    EXPECT_NE(pages[i].find("Error: the callback does not belong to this sign-in."), std::string::npos) << pages[i];
  }
  EXPECT_NE(pages[2].find("✅ Authorization Successful!"), std::string::npos) << pages[2];
}

TEST_F(BrowserSignIn, ThePageWaitsForTheCodeExchangeAndTellsItsOutcome) {
  token_endpoint_answers(400, R"({"error":"invalid_grant"})");
  auto m = manager();
  BrowserSignin signin(m);
  browse(signin, [](const std::string& url) { return std::vector<std::string>{url}; });
  auto token = signin.authorize_with_callback();
  ASSERT_FALSE(token);
  // The provider's answer is quoted as it came in the returned error. In the page below, its
  // quotes become &#34;.
  EXPECT_EQ(token.error().message(), R"(token exchange failed (status 400): {"error":"invalid_grant"})");
  for (auto& t : browsers) t.join();
  browsers.clear();
  ASSERT_EQ(pages.size(), 1u);
  // The callback did bring a valid code, so a page sent before the exchange had finished would
  // have claimed success.
  EXPECT_EQ(pages[0].find("Authorization Successful"), std::string::npos) << pages[0];
  EXPECT_NE(pages[0].find("❌ Authorization Failed"), std::string::npos) << pages[0];
  EXPECT_NE(pages[0].find("Error: token exchange failed (status 400): {&#34;error&#34;:&#34;invalid_grant&#34;}"),
            std::string::npos)
      << pages[0];
}

TEST_F(BrowserSignIn, AReloadWhileTheCodeIsExchangedGetsTheSamePage) {
  struct Case {
    int status;
    std::string body;
    std::string page_text;
  };
  const Case cases[] = {
      {200, R"({"access_token":"A","token_type":"Bearer"})", "✅ Authorization Successful!"},
      {400, R"({"error":"invalid_grant"})",
       "Error: token exchange failed (status 400): {&#34;error&#34;:&#34;invalid_grant&#34;}"},
  };
  // Guards current and callback, which are set on the test thread and on a browser thread and read
  // on the provider's server thread.
  std::mutex mutex;
  const Case* current = nullptr;
  std::string callback;  // where the browser was sent back to, code and state included
  std::string reload_page;
  std::thread reload;
  idp.on("POST", ".*/openid-connect/token", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    // The user reloads the callback page while the code is being exchanged.
    reload = std::thread([&reload_page, target = callback] { reload_page = get(target); });
    // Holds the exchange open for half a second, so that the reload reaches the callback server
    // while the outcome is still unknown.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    res.status = current->status;
    res.set_content(current->body, "application/json");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    {
      std::lock_guard<std::mutex> lock(mutex);
      current = &c;
    }
    pages.clear();
    // The provider lives as long as the fixture, so without this the request count at the end of
    // the round would include earlier rounds.
    idp.clear_requests();
    auto m = manager();
    BrowserSignin signin(m);
    browse(signin, [&](const std::string& url) {
      std::lock_guard<std::mutex> lock(mutex);
      // Rebuilds the address the provider will redirect to. It is set before the URL is visited,
      // and so before the token request that reads it can arrive.
      callback = param(url, "redirect_uri") + "?code=the-code&state=" + http::url_escape(param(url, "state"));
      return std::vector<std::string>{url};
    });
    auto token = signin.authorize_with_callback();
    EXPECT_EQ(static_cast<bool>(token), c.status == 200);
    for (auto& t : browsers) t.join();
    browsers.clear();
    // This comes before reload_page is read, and before the next round assigns a new thread to
    // reload, since assigning over a joinable thread ends the process.
    reload.join();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_NE(pages[0].find(c.page_text), std::string::npos) << pages[0];
    // The reload gets the page with the final outcome, not a refusal or a page of its own.
    EXPECT_EQ(reload_page, pages[0]);
    EXPECT_EQ(token_requests().size(), 1u);  // the reloaded code is not exchanged again
  }
}

TEST_F(BrowserSignIn, FailedBrowserLaunchPrintsTheUrlAgainAndKeepsWaiting) {
  token_endpoint_answers(200, R"({"access_token":"A","token_type":"Bearer"})");
  auto m = manager();
  BrowserSignin signin(m);
  // The user opens the URL by hand; a second visit to the callback after the
  // code was taken is answered too and does not hold up the shutdown.
  browse(
      signin,
      [](const std::string& url) {
        // Each visit to the authorization URL is redirected to the callback, so the second one
        // arrives there with the same code and state.
        return std::vector<std::string>{url, url};
      },
      true);
  auto token = signin.authorize_with_callback();
  ASSERT_TRUE(token) << token.error().message();
  std::smatch match;
  const std::string printed = out.str();
  ASSERT_TRUE(std::regex_search(printed, match, std::regex("   URL: (\\S+)\n\n")));
  // The waiting line comes after the notice, so a failed launch is not treated as a failed
  // sign-in.
  EXPECT_NE(printed.find("⚠️  Could not open browser automatically. Please open this URL manually:\n   " +
                         match[1].str() + "\n\n⏳ Waiting for authentication callback...\n"),
            std::string::npos)
      << printed;
}

TEST_F(BrowserSignIn, TimesOutAndFreesThePort) {
  auto m = manager();
  AuthTiming timing;
  timing.callback_wait = std::chrono::milliseconds(300);
  // Replaces the 20 seconds set by manager(), so the test does not have to sit through them.
  m.set_timing(timing);
  BrowserSignin signin(m);
  int port = 0;
  // Wraps the normal port choice to note which port was used, because the bind below needs it.
  signin.set_port_source([&port] { return port = random_callback_port(); });
  // Reports a successful launch but visits nothing, so no callback ever arrives.
  signin.set_browser_opener([](const std::string&) { return Status(); });
  auto token = signin.authorize_with_callback();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "authentication timeout - please try again");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // SO_REUSEADDR lets the bind succeed despite old connections in TIME_WAIT. On Linux it does not
  // help while another socket is still listening on the port, so the bind proves that the server
  // has stopped.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 1), 0);
  ::close(fd);
}

TEST_F(BrowserSignIn, PortThatCannotBeBoundFailsBeforeTheBrowserOpens) {
  // Hold a port, then offer only that one.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, and getsockname then tells which one it was.
  addr.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening, and not just binding, keeps the port taken even for a server that sets
  // SO_REUSEADDR.
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int busy = ntohs(addr.sin_port);
  auto m = manager();
  BrowserSignin signin(m);
  bool opened = false;
  // The source offers the same port each time, so trying again cannot get round the conflict.
  signin.set_port_source([busy] { return busy; });
  signin.set_browser_opener([&opened](const std::string&) {
    opened = true;
    return Status();
  });
  auto token = signin.authorize_with_callback();
  ::close(fd);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message().rfind("failed to start callback server on port " + std::to_string(busy) + ": ", 0),
            0u)
      << token.error().message();
  EXPECT_FALSE(opened);
  // The port has to be bound before anything is printed, or the user would see a URL whose
  // callback cannot be reached.
  EXPECT_EQ(out.str(), "");
}

TEST_F(BrowserSignIn, CodeExchangeRetriesWithoutRedirectUriOnlyWhenTheRefusalNamesIt) {
  struct Case {
    std::string first_error;
    size_t requests;
  };
  // Both refusals have the same error code, invalid_grant. What differs is whether the text
  // mentions redirect_uri, and that decides between one request and two.
  for (const Case& c : {Case{R"({"error":"invalid_grant","error_description":"Incorrect redirect_uri"})", 2},
                        Case{R"({"error":"invalid_grant","error_description":"Code not valid"})", 1}}) {
    idp.clear_requests();
    int calls = 0;
    idp.on("POST", ".*/openid-connect/token", [&](const httplib::Request&, httplib::Response& res) {
      // Only the first call is refused. In the second case a needless retry would therefore
      // succeed, and the test would notice it.
      if (++calls == 1) {
        res.status = 400;
        res.set_content(c.first_error, "application/json");
      } else {
        res.set_content(R"({"access_token":"A","token_type":"Bearer"})", "application/json");
      }
    });
    auto m = manager();
    // The code contains a space, which has to appear as "+" in the form body. No callback server
    // or browser takes part here.
    auto token = BrowserSignin(m).exchange_code_for_token("pasted code", "http://localhost:8080/callback");
    auto reqs = token_requests();
    ASSERT_EQ(reqs.size(), c.requests);
    EXPECT_EQ(reqs[0].body,
              "client_id=tandaru-cli&client_secret=s3cr%2Ft&code=pasted+code&grant_type=authorization_code&"
              "redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fcallback");
    if (c.requests == 2) {
      ASSERT_TRUE(token) << token.error().message();
      // The retry repeats the request with the same code and drops nothing but redirect_uri.
      EXPECT_EQ(reqs[1].body,
                "client_id=tandaru-cli&client_secret=s3cr%2Ft&code=pasted+code&grant_type=authorization_code");
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().message(), "token exchange failed (status 400): " + c.first_error);
    }
  }
}

TEST(CallbackPort, StaysInItsRange) {
  // The starting values lie outside the range, so the first draw replaces both.
  int lowest = 10000;
  int highest = 0;
  for (int i = 0; i < 5000; ++i) {
    int p = random_callback_port();
    lowest = std::min(lowest, p);
    highest = std::max(highest, p);
  }
  EXPECT_GE(lowest, 8000);
  EXPECT_LE(highest, 9999);
  // With an even spread over 2000 ports, one draw falls below 8100 with a chance of 1 in 20.
  // Missing that band in 5000 draws is practically impossible, so a failure points to the port
  // choice and not to bad luck.
  EXPECT_LT(lowest, 8100);  // the whole range is drawn from
  EXPECT_GT(highest, 9900);
}

}  // namespace
}  // namespace tandaru::auth
