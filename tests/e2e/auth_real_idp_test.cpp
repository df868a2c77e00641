// Sign-in round trips against a real OpenID Connect provider: the Node.js
// program in tests/idp (oidc-provider), started per test on a free loopback
// port. It requires PKCE, checks the client secret, issues JWT access tokens
// and refresh tokens and approves its test user without a form, so the tool's
// browser sign-in (through the idp_browser stub), renewal and device sign-in
// run exactly as against a production provider.
//
// Node.js and the npm packages of tests/idp (scripts/test.d/idp.sh) are
// required: without them these tests fail rather than skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64url.hpp"
#include "base/env.hpp"
#include "base/http.hpp"
#include "base/process.hpp"
#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

namespace tandaru::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kRealm = "tandaru-test";
const std::string kClientId = "tandaru-cli";
const std::string kProfile = "dev";
const std::string kPlatformUrl = "https://api.example.test";

// A child process with a pipe on its stdin (held open until the end, so a
// child that watches for end of file also ends when this test process dies)
// and one on its stdout, read line by line with a deadline. stderr goes to a
// file for diagnostics. The destructor terminates and reaps the child.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const Env& env,
        const std::string& stderr_path) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto envp_s = env.to_envp();
    std::vector<char*> envp;
    for (auto& e : envp_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    m_stdin = in[1];
    m_stdout = out[0];
  }
  ~Child() {
    if (m_pid > 0 && !m_exit_code) {
      kill(m_pid, SIGTERM);
      if (!wait_exit(5s)) {
        kill(m_pid, SIGKILL);
        wait_exit(5s);
      }
    }
    if (m_stdin >= 0) close(m_stdin);
    if (m_stdout >= 0) close(m_stdout);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return m_pid > 0; }
  const std::string& output() const { return m_output; }

  // The next complete line of stdout (without its line feed); nullopt at end
  // of file or when the deadline passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto nl = m_output.find('\n', m_consumed);
      if (nl != std::string::npos) {
        std::string line = m_output.substr(m_consumed, nl - m_consumed);
        m_consumed = nl + 1;
        return line;
      }
      if (!read_some(deadline)) return std::nullopt;
    }
  }

  // Reads stdout to its end and waits for the exit status; nullopt when the
  // child is still running at the deadline.
  std::optional<int> finish(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (read_some(deadline)) {
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return wait_exit(std::max(left, 0ms));
  }

 private:
  // Appends what stdout has; false at end of file or deadline.
  bool read_some(Clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return false;
      pollfd pfd{m_stdout, POLLIN, 0};
      int n = poll(&pfd, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      char buf[4096];
      ssize_t got = read(m_stdout, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      m_output.append(buf, static_cast<size_t>(got));
      return true;
    }
  }

  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    if (m_exit_code) return m_exit_code;
    auto deadline = Clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t r = waitpid(m_pid, &status, WNOHANG);
      if (r == m_pid) {
        m_exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_exit_code;
      }
      if (r < 0 || Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
  std::string m_output;
  size_t m_consumed = 0;
  std::optional<int> m_exit_code;
};

// The claims of a JWT, or null when the text is not one.
nlohmann::json jwt_claims(const std::string& token) {
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return nullptr;
  auto payload = base64url::decode(token.substr(first + 1, second - first - 1));
  if (!payload) return nullptr;
  return nlohmann::json::parse(*payload, nullptr, false);
}

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class RealIdpTest : public ::testing::Test {
 protected:
  // Starts the provider with `secret` as its client secret and access tokens
  // living `access_ttl` seconds; the tool is given `tool_secret`.
  void start_provider(int access_ttl = 300, const std::string& secret = "idp-secret-4f1c9a",
                      std::optional<std::string> tool_secret = std::nullopt, bool rotate_refresh_tokens = false) {
    Env here = Env::from_process();
    auto node = find_program("node", here);
    ASSERT_TRUE(node) << "node is not on PATH; Node.js is required for the sign-in round trip tests";
    const std::string idp_dir = std::string(TANDARU_SOURCE_DIR) + "/tests/idp";
    ASSERT_TRUE(std::filesystem::exists(idp_dir + "/node_modules/oidc-provider"))
        << "npm packages of " << idp_dir << " are missing; run scripts/test.d/idp.sh (npm ci)";

    Env env({{"PATH", here.get("PATH")}, {"IDP_CLIENT_SECRET", secret}});
    std::vector<std::string> args = {
        idp_dir + "/server.js",    "--realm", kRealm, "--client-id", kClientId, "--access-ttl",
        std::to_string(access_ttl)};
    if (rotate_refresh_tokens) args.push_back("--rotate-refresh-tokens");
    m_provider = std::make_unique<Child>(*node, args, env, m_files / "idp.stderr");
    ASSERT_TRUE(m_provider->started());
    auto line = m_provider->read_line(30s);
    ASSERT_TRUE(line) << "the identity provider did not get ready:\n" << read_file(m_files / "idp.stderr");
    auto ready = nlohmann::json::parse(*line, nullptr, false);
    ASSERT_TRUE(ready.is_object() && ready.value("ready", false)) << *line;
    m_sso_url = ready.at("sso_url").get<std::string>();
    m_issuer = ready.at("issuer").get<std::string>();

    set_env("TANDARU_CLIENT_SECRET", tool_secret.value_or(secret));
    set_env("BROWSER", std::string(TANDARU_STUB_DIR) + "/idp_browser");
    set_env("IDP_BROWSER_LOG", m_files / "browser.log");

    auto added = m_tool.run({"profile", "add", kProfile, kPlatformUrl, m_sso_url, kRealm, kClientId});
    ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
  }

  void set_env(const std::string& name, const std::string& value) {
    m_tool.set_env(name, value);
    m_tool_env[name] = value;
  }

  // Runs the tool with its output on a pipe that the test reads while it runs.
  std::unique_ptr<Child> spawn_tool(const std::vector<std::string>& args) {
    return std::make_unique<Child>(TANDARU_BIN, args, Env(m_tool_env), m_files / "tool.stderr");
  }

  std::string token_path() const { return m_tool.state_dir() + "/tokens/" + kProfile + ".json"; }
  std::string browser_log() const {
    return std::filesystem::exists(m_files / "browser.log") ? read_file(m_files / "browser.log") : "(no visits)";
  }

  nlohmann::ordered_json stored_token() const {
    return nlohmann::ordered_json::parse(read_file(token_path()), nullptr, false);
  }

  // Successful token requests the provider served, in order.
  nlohmann::json grants() const {
    http::Request req;
    req.url = m_sso_url + "/_control/grants";
    req.timeout = 10s;
    auto resp = http::perform(req);
    if (!resp || resp->status != 200) return nullptr;
    return nlohmann::json::parse(resp->body, nullptr, false);
  }

  void set_access_ttl(int seconds) {
    http::Request req;
    req.method = "POST";
    req.url = m_sso_url + "/_control/access-ttl";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = "seconds=" + std::to_string(seconds);
    req.timeout = 10s;
    auto resp = http::perform(req);
    ASSERT_TRUE(resp && resp->status == 200);
  }

  // Checks the stored token set: the provider's members in the file's order
  // (id_token dropped), a JWT access token from this issuer living `ttl`
  // seconds, and the file's modes.
  void expect_stored_token(int ttl) {
    EXPECT_EQ(file_mode(token_path()), 0600);
    EXPECT_EQ(file_mode(m_tool.state_dir() + "/tokens"), 0700);
    auto token = stored_token();
    ASSERT_TRUE(token.is_object()) << read_file(token_path());
    std::vector<std::string> keys;
    for (auto it = token.begin(); it != token.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "refresh_token", "token_type", "expires_in", "scope"}));
    EXPECT_EQ(token.value("expires_in", 0), ttl);
    EXPECT_EQ(token.value("scope", ""), "openid profile email");
    auto claims = jwt_claims(token.value("access_token", ""));
    ASSERT_TRUE(claims.is_object()) << token.dump();
    EXPECT_EQ(claims.value("iss", ""), m_issuer);
    EXPECT_EQ(claims.value("client_id", ""), kClientId);
    EXPECT_NEAR(static_cast<double>(claims.value("exp", int64_t{0}) - now_seconds()), ttl, 15.0);
  }

  TempDir m_files;
  ToolRunner m_tool;
  std::map<std::string, std::string> m_tool_env{
      {"HOME", m_tool.home()},
      {"PATH", std::string(TANDARU_STUB_DIR) + ":/usr/local/bin:/usr/bin:/bin"},
      {"LANG", "C.UTF-8"},
      {"TANDARU_DEFAULTS_FILE", std::string(TANDARU_SOURCE_DIR) + "/config/defaults.yaml"},
      {"NO_COLOR", "1"}};
  std::unique_ptr<Child> m_provider;
  std::string m_sso_url;
  std::string m_issuer;
};

TEST_F(RealIdpTest, BrowserSignInStoresTheProvidersTokens) {
  ASSERT_NO_FATAL_FAILURE(start_provider());

  auto login = m_tool.run({"login", kProfile});
  ASSERT_EQ(login.exit_code, 0) << login.out << login.err << "\nbrowser: " << browser_log();
  EXPECT_NE(login.out.find("🔑 Authorization code received!\n"), std::string::npos) << login.out;
  EXPECT_NE(login.out.find("✅ Successfully logged in to profile 'dev'!\n"), std::string::npos) << login.out;
  EXPECT_NE(login.out.find("🎯 Profile 'dev' is now active\n"), std::string::npos) << login.out;
  expect_stored_token(300);

  // The provider refuses authorization requests without PKCE, so a code
  // grant with a verifier is the proof that the tool sent both halves.
  auto served = grants();
  ASSERT_TRUE(served.is_array() && served.size() == 1) << served.dump();
  EXPECT_EQ(served[0]["grant_type"], "authorization_code");
  EXPECT_EQ(served[0]["code_verifier"], true);

  auto status = m_tool.run({"auth", "status"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out, "✅ Logged in to profile 'dev' (" + kPlatformUrl + ")\n");
}

TEST_F(RealIdpTest, ExpiredAccessTokenIsRenewedWithoutTheBrowser) {
  // 20-second access tokens count as expired at once (30-second margin).
  ASSERT_NO_FATAL_FAILURE(start_provider(20));
  auto login = m_tool.run({"login", kProfile});
  ASSERT_EQ(login.exit_code, 0) << login.out << login.err << "\nbrowser: " << browser_log();
  const std::string first_access = stored_token().value("access_token", "");
  const std::string first_refresh = stored_token().value("refresh_token", "");

  auto status = m_tool.run({"auth", "status", kProfile});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out, "✅ Logged in to profile 'dev' (" + kPlatformUrl +
                            ") - the access token expired and is renewed on the next command\n");

  // A renewal must not open a browser: the recording stub logs any call.
  ASSERT_NO_FATAL_FAILURE(set_access_ttl(300));
  set_env("BROWSER", std::string(TANDARU_STUB_DIR) + "/fake-browser");
  set_env("TANDARU_STUB_LOG", m_files / "stub.log");
  auto renew = m_tool.run({"auth", "login", kProfile});
  ASSERT_EQ(renew.exit_code, 0) << renew.out << renew.err;
  EXPECT_EQ(renew.out,
            "🔄 Session for profile 'dev' expired - renewing it...\n"
            "✅ Session renewed for profile 'dev'!\n");
  EXPECT_FALSE(std::filesystem::exists(m_files / "stub.log")) << read_file(m_files / "stub.log");

  expect_stored_token(300);
  EXPECT_NE(stored_token().value("access_token", ""), first_access);
  EXPECT_FALSE(first_refresh.empty());
  auto served = grants();
  ASSERT_TRUE(served.is_array() && served.size() == 2) << served.dump();
  EXPECT_EQ(served[1]["grant_type"], "refresh_token");

  status = m_tool.run({"auth", "status", kProfile});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out, "✅ Logged in to profile 'dev' (" + kPlatformUrl + ")\n");
}

TEST_F(RealIdpTest, AccessTokenIsRenewedWhenNeededAndPrintedAlone) {
  // 20-second access tokens count as expired at once (30-second margin).
  ASSERT_NO_FATAL_FAILURE(start_provider(20));
  auto login = m_tool.run({"login", kProfile});
  ASSERT_EQ(login.exit_code, 0) << login.out << login.err << "\nbrowser: " << browser_log();
  const std::string first_access = stored_token().value("access_token", "");
  ASSERT_NO_FATAL_FAILURE(set_access_ttl(300));

  auto renewed = m_tool.run({"auth", "access-token"});
  ASSERT_EQ(renewed.exit_code, 0) << renewed.out << renewed.err;
  EXPECT_EQ(renewed.err, "");
  const std::string access = stored_token().value("access_token", "");
  EXPECT_NE(access, first_access);
  EXPECT_EQ(renewed.out, access + "\n");
  EXPECT_EQ(jwt_claims(access).value("iss", ""), m_issuer);
  auto served = grants();
  ASSERT_TRUE(served.is_array() && served.size() == 2) << served.dump();
  EXPECT_EQ(served[1]["grant_type"], "refresh_token");

  // A valid token is printed as stored, without a request.
  auto again = m_tool.run({"auth", "access-token", kProfile});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, access + "\n");
  EXPECT_EQ(grants().size(), 2u);
}

TEST_F(RealIdpTest, ParallelRenewalsNeverUseARefreshTokenTwice) {
  // The provider rotates refresh tokens and revokes the session when one is
  // used twice; 20-second access tokens make every command want a renewal.
  ASSERT_NO_FATAL_FAILURE(start_provider(20, "idp-secret-4f1c9a", std::nullopt, true));
  auto login = m_tool.run({"login", kProfile});
  ASSERT_EQ(login.exit_code, 0) << login.out << login.err << "\nbrowser: " << browser_log();

  std::vector<RunResult> results(8);
  std::vector<std::thread> commands;
  for (auto& result : results) {
    commands.emplace_back([this, &result] { result = m_tool.run({"auth", "login", kProfile}); });
  }
  for (auto& c : commands) c.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Could not renew"), std::string::npos) << r.out;
  }
  // None of them fell back to a browser sign-in, and the session still renews.
  auto served = grants();
  ASSERT_TRUE(served.is_array()) << served.dump();
  int code_grants = 0;
  for (const auto& g : served) code_grants += g["grant_type"] == "authorization_code" ? 1 : 0;
  EXPECT_EQ(code_grants, 1) << served.dump();
  auto again = m_tool.run({"auth", "login", kProfile});
  EXPECT_EQ(again.out, "🔄 Session for profile 'dev' expired - renewing it...\n✅ Session renewed for profile 'dev'!\n");
}

TEST_F(RealIdpTest, WrongClientSecretFailsTheSignInAndStoresNothing) {
  ASSERT_NO_FATAL_FAILURE(start_provider(300, "idp-secret-4f1c9a", "not-the-secret"));

  auto login = m_tool.run({"login", kProfile});
  EXPECT_EQ(login.exit_code, 1);
  EXPECT_NE(login.out.find("❌ Authentication failed: token exchange failed (status 401): "), std::string::npos)
      << login.out << "\nbrowser: " << browser_log();
  EXPECT_NE(login.out.find("invalid_client"), std::string::npos) << login.out;
  EXPECT_EQ(login.out.find("not-the-secret"), std::string::npos) << "the secret must never be printed";
  EXPECT_FALSE(std::filesystem::exists(token_path()));
  EXPECT_EQ(m_tool.run({"auth", "status"}).exit_code, 1);
}

// The device sign-in as a user performs it: read the URL and code the tool
// prints, enter the code at the provider, confirm or abort.
class RealIdpDeviceTest : public RealIdpTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RealIdpDeviceTest, DeviceSignInFollowsTheUsersDecision) {
  const bool approve = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_provider());
  auto tool = spawn_tool({"auth", "device", kProfile});
  ASSERT_TRUE(tool->started());

  std::string url;
  std::string code;
  bool url_next = false;
  while (code.empty()) {
    auto line = tool->read_line(30s);
    ASSERT_TRUE(line) << "no user code printed:\n" << tool->output() << read_file(m_files / "tool.stderr");
    const std::string code_prefix = "📋 Enter this code: ";
    if (url_next) url = line->substr(line->find_first_not_of(' '));
    url_next = *line == "🌐 Open this URL in your browser:";
    if (line->rfind(code_prefix, 0) == 0) code = line->substr(code_prefix.size());
  }
  EXPECT_EQ(url, m_sso_url + "/realms/" + kRealm + "/device");

  std::vector<std::string> browser_args{"--device", url, code};
  if (!approve) browser_args.push_back("--deny");
  auto user = m_tool.run_program(std::string(TANDARU_STUB_DIR) + "/idp_browser", browser_args);
  ASSERT_EQ(user.exit_code, 0) << user.out << user.err;

  // The tool polls every 5 seconds; its first poll after the decision ends it.
  auto exit_code = tool->finish(40s);
  ASSERT_TRUE(exit_code) << "the tool did not finish:\n" << tool->output();
  if (approve) {
    EXPECT_EQ(*exit_code, 0) << tool->output();
    EXPECT_NE(tool->output().find("✅ Successfully logged in via device flow!\n"), std::string::npos) << tool->output();
    expect_stored_token(300);
    auto served = grants();
    ASSERT_TRUE(served.is_array() && served.size() == 1) << served.dump();
    EXPECT_EQ(served[0]["grant_type"], "urn:ietf:params:oauth:grant-type:device_code");
    auto status = m_tool.run({"auth", "status", kProfile});
    EXPECT_EQ(status.exit_code, 0) << status.out;
  } else {
    EXPECT_EQ(*exit_code, 1) << tool->output();
    EXPECT_NE(tool->output().find("❌ Device authentication failed: access denied by user\n"), std::string::npos)
        << tool->output();
    EXPECT_FALSE(std::filesystem::exists(token_path()));
  }
}

INSTANTIATE_TEST_SUITE_P(Decision, RealIdpDeviceTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Approved" : "Denied"; });

}  // namespace
}  // namespace tandaru::test
