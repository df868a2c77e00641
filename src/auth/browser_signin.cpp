// Browser sign-in: a loopback callback server, the authorization URL with
// state and PKCE, and the code exchange.
#include "auth/browser_signin.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/base64url.hpp"
#include "base/browser.hpp"
#include "base/http.hpp"
#include "base/net.hpp"
#include "base/process.hpp"

namespace tandaru::auth {

namespace {

constexpr int kFirstPort = 8000;
constexpr int kPortCount = 2000;
constexpr int kPortAttempts = 10;

// 32 random bytes, base64url: usable as state and as PKCE verifier (43
// characters of the unreserved set).
Result<std::string> random_secret() {
  unsigned char buf[32];
  if (RAND_bytes(buf, sizeof buf) != 1) return fail("cryptographic random source failed");
  return base64url::encode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

std::string pkce_challenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url::encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string page(const std::string& title, const std::string& heading, const std::string& color,
                 const std::string& first_paragraph, const std::string& script) {
  return fmt::format(
      "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>{}</title>\n"
      "<style>body {{ font-family: Arial, sans-serif; text-align: center; padding: 50px; }} "
      "h1 {{ color: {}; }}</style>\n</head>\n<body>\n<h1>{}</h1>\n<p>{}</p>\n"
      "<p>You can close this tab and return to your terminal.</p>\n{}</body>\n</html>\n",
      title, color, heading, first_paragraph, script);
}

std::string success_page() {
  return page("Tandaru CLI - Success", "✅ Authorization Successful!", "#27ae60",
              "You have been successfully authenticated with Tandaru.",
              "<script>setTimeout(function() { window.close(); }, 3000);</script>\n");
}

std::string error_page(const std::string& paragraph_html) {
  return page("Tandaru CLI - Error", "❌ Authorization Failed", "#e74c3c", paragraph_html, "");
}

// The page that tells how the exchange of the taken code ended.
std::string exchange_page(const Status& outcome) {
  if (outcome) return success_page();
  return error_page("Error: " + html_escape(outcome.error().message()));
}

// The two one-slot queues between the callback handler and the waiting
// sign-in. An offer never waits: a full slot drops the later value. The
// waiter takes whichever value arrived first; once it has stopped waiting
// without a value, every later offer is dropped.
//
// Every request that carries a code is answered with the page of the
// sign-in's first value: for a code, once the waiter reports the outcome of
// its exchange (finish), so the page tells the truth; for an error, that
// error's page. A browser that reloads the callback while the code is being
// exchanged thus sees the same page twice. The waiter must call finish
// after taking a code, before it shuts the server down.
class CallbackSlots {
 public:
  void offer_code(std::string code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_code || m_first != 0 || m_closed) return;
    m_code = std::move(code);
    m_first = 'c';
    m_cv.notify_all();
  }
  // `page` is what the request carrying the error is answered with.
  void offer_error(Error error, const std::string& page) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_error || m_closed) return;
    m_error = std::move(error);
    if (!m_first) {
      m_first = 'e';
      settle(page);
    }
    m_cv.notify_all();
  }
  // The code, an error, or nullopt at the time limit.
  std::optional<Result<std::string>> wait(std::chrono::milliseconds limit, const std::string& timeout_text) {
    std::unique_lock<std::mutex> lock(m_mutex);
    bool arrived = m_cv.wait_for(lock, limit, [&] { return m_first != 0; });
    if (m_first != 'c') m_closed = true;
    if (!arrived) {
      settle(error_page("Error: " + html_escape(timeout_text)));
      return std::nullopt;
    }
    if (m_first == 'c') return Result<std::string>(*m_code);
    return Result<std::string>(*m_error);
  }
  // The outcome of exchanging the taken code (or how the sign-in ended).
  void finish(const Status& outcome) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    settle(exchange_page(outcome));
  }
  // For a request carrying a code: waits for the page of the first value.
  std::string code_page() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [&] { return m_page.has_value(); });
    return *m_page;
  }

 private:
  // The first page decided stays.
  void settle(std::string page) {
    if (m_page) return;
    m_page = std::move(page);
    m_cv.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::optional<std::string> m_code;
  std::optional<Error> m_error;
  std::optional<std::string> m_page;
  char m_first = 0;
  bool m_closed = false;
};

// The callback server: one httplib server per loopback address, all on one
// port, all answering /callback with the same handler. Bound before anything
// else happens, so the browser is never sent to a port this process does not
// hold.
class CallbackServer {
 public:
  using Handler = httplib::Server::Handler;

  explicit CallbackServer(Handler handler) : m_handler(std::move(handler)) {}
  ~CallbackServer() { shutdown(); }
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // Binds 127.0.0.1 and, where the system has IPv6, ::1 on `port`.
  Status bind(int port) {
    auto v4 = make_server();
    errno = 0;
    if (!v4->bind_to_port("127.0.0.1", port)) return fail(bind_error("127.0.0.1", port));
    start(std::move(v4));
    if (net::ipv6_loopback_available()) {
      auto v6 = make_server();
      errno = 0;
      if (!v6->bind_to_port("::1", port)) {
        std::string text = bind_error("[::1]", port);
        shutdown();
        return fail(text);
      }
      start(std::move(v6));
    }
    return {};
  }

  // Stops accepting connections and waits for requests in progress.
  void shutdown() {
    for (auto& s : m_servers) s->stop();
    for (auto& t : m_threads) {
      if (t.joinable()) t.join();
    }
    m_threads.clear();
    m_servers.clear();
  }

 private:
  static std::string bind_error(const std::string& host, int port) {
    int err = errno;
    return fmt::format("listen tcp {}:{}: {}", host, port, err != 0 ? std::strerror(err) : "cannot bind");
  }

  std::unique_ptr<httplib::Server> make_server() {
    auto s = std::make_unique<httplib::Server>();
    // One request per connection, so an idle browser connection never holds
    // up the shutdown.
    s->set_keep_alive_max_count(1);
    s->Get("/callback", m_handler);
    return s;
  }

  void start(std::unique_ptr<httplib::Server> s) {
    httplib::Server* raw = s.get();
    m_servers.push_back(std::move(s));
    m_threads.emplace_back([raw] { raw->listen_after_bind(); });
    // stop() only acts on a running server.
    while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  Handler m_handler;
  std::vector<std::unique_ptr<httplib::Server>> m_servers;
  std::vector<std::thread> m_threads;
};

}  // namespace

int random_callback_port() {
  // Rejection sampling keeps the draw uniform over the 2000 ports.
  for (;;) {
    unsigned char b[2];
    if (RAND_bytes(b, 2) != 1) std::abort();  // the OS random source is gone
    unsigned int v = (static_cast<unsigned int>(b[0]) << 8) | b[1];
    if (v < 65536u - 65536u % kPortCount) return kFirstPort + static_cast<int>(v % kPortCount);
  }
}

std::string BrowserSignin::authorization_url(const std::string& redirect_uri, const std::string& state,
                                             const std::string& code_challenge) const {
  const auto& profile = m_manager.bound_profile();
  if (!profile) return "";
  std::vector<std::pair<std::string, std::string>> params = {{"client_id", m_manager.bound_profile()->client_id}};
  if (!code_challenge.empty()) {
    params.emplace_back("code_challenge", code_challenge);
    params.emplace_back("code_challenge_method", "S256");
  }
  params.emplace_back("redirect_uri", redirect_uri);
  params.emplace_back("response_type", "code");
  params.emplace_back("scope", "openid profile email");
  if (!state.empty()) params.emplace_back("state", state);
  return m_manager.authorization_endpoint() + "?" + http::form_encode(params);
}

Status BrowserSignin::open_browser(const std::string& url) const {
  if (m_open_browser) return m_open_browser(url);
  const Env& env = m_manager.context().env;
  return spawn_detached(browser_command(url, env), env);
}

Result<Token> BrowserSignin::exchange_code_for_token(const std::string& code, const std::string& redirect_uri,
                                                     const std::string& code_verifier) const {
  if (auto st = m_manager.requires_profile(); !st) return st.error();
  std::vector<std::pair<std::string, std::string>> fields = {
      {"grant_type", "authorization_code"},
      {"client_id", m_manager.bound_profile()->client_id},
      {"client_secret", m_manager.client_secret()},
      {"code", code},
  };
  if (!code_verifier.empty()) fields.emplace_back("code_verifier", code_verifier);
  auto with_redirect = fields;
  with_redirect.emplace_back("redirect_uri", redirect_uri);
  auto token = m_manager.exchange_token(m_manager.token_endpoint(), with_redirect);
  if (token || token.error().message().find("redirect_uri") == std::string::npos) return token;
  return m_manager.exchange_token(m_manager.token_endpoint(), fields);
}

Result<Token> BrowserSignin::authorize_with_callback() const {
  if (auto st = m_manager.requires_profile(); !st) return st.error();
  std::ostream& out = *m_manager.context().out;
  auto state = random_secret();
  if (!state) return state.error();
  auto verifier = random_secret();
  if (!verifier) return verifier.error();

  CallbackSlots slots;
  const std::string expected_state = *state;
  CallbackServer server([&slots, expected_state](const httplib::Request& req, httplib::Response& res) {
    try {
      std::string code = req.get_param_value("code");
      std::string error = req.get_param_value("error");
      if (!error.empty()) {
        const std::string shown = error_page("Error: " + html_escape(error));
        slots.offer_error(Error(fmt::format("authorization failed: {}", error)), shown);
        res.set_content(shown, "text/html");
      } else if (!code.empty() && req.get_param_value("state") != expected_state) {
        // Not the answer to this sign-in: another page or process is calling
        // the callback. Refused without ending the wait, and the code is
        // never exchanged.
        res.set_content(error_page("Error: the callback does not belong to this sign-in."), "text/html");
      } else if (!code.empty()) {
        // The first code is exchanged; a later one (a reload) is dropped.
        // Either way the page is the one of the sign-in's first value.
        slots.offer_code(code);
        res.set_content(slots.code_page(), "text/html");
      } else {
        const std::string shown = error_page("No authorization code received.");
        slots.offer_error(Error("authorization code not received"), shown);
        res.set_content(shown, "text/html");
      }
      res.status = 200;
    } catch (...) {
      res.status = 500;
    }
  });
  // Whatever way this call ends, the handler holding the browser's request
  // is released before the server shuts down.
  struct Release {
    CallbackSlots& m_slots;
    ~Release() { m_slots.finish(fail("the sign-in ended")); }
  } release{slots};

  int port = 0;
  Status bound = fail("no port tried");
  for (int attempt = 0; attempt < kPortAttempts && !bound; ++attempt) {
    port = m_port_source ? m_port_source() : random_callback_port();
    bound = server.bind(port);
  }
  if (!bound) {
    return bound.error().context(fmt::format("failed to start callback server on port {}", port));
  }

  const std::string redirect_uri = fmt::format("http://localhost:{}/callback", port);
  const std::string url = authorization_url(redirect_uri, *state, pkce_challenge(*verifier));
  out << "🌐 Opening browser for Keycloak authentication...\n"
      << fmt::format("   Port: {}\n", port) << fmt::format("   URL: {}\n\n", url);
  out.flush();
  if (!open_browser(url)) {
    out << "⚠️  Could not open browser automatically. Please open this URL manually:\n"
        << fmt::format("   {}\n\n", url);
  }
  out << "⏳ Waiting for authentication callback...\n";
  out.flush();

  const std::string timeout_text = "authentication timeout - please try again";
  auto outcome = slots.wait(m_manager.timing().callback_wait, timeout_text);
  if (!outcome || !*outcome) {
    server.shutdown();
    if (!outcome) return fail(timeout_text);
    return outcome->error();
  }
  out << "🔑 Authorization code received!\n";
  out.flush();
  // The browser's page waits for this outcome, and the shutdown for the page.
  auto token = exchange_code_for_token(**outcome, redirect_uri, *verifier);
  slots.finish(token ? Status() : Status(token.error()));
  server.shutdown();
  return token;
}

}  // namespace tandaru::auth
