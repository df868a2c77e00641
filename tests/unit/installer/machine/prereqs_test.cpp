/*
 * Checks how the installer tests a machine before it builds: whether git, docker and compose
 * answer, whether the registry has a Docker login, which credentials belong to it and which email
 * its account has. Stub programs answer by JSON rules and record their arguments and standard
 * input, while the email test talks to a fake TLS registry. Each table row builds a fresh
 * StubSession, so its output and recorded calls belong to that row alone. A missing tool or a bad
 * login comes back as a failed Status, whereas a failed email lookup only prints a warning and
 * yields an empty string.
 */
#include "installer/machine/prereqs.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/process.hpp"
#include "support/fake_registry.hpp"
#include "unit/installer/stub_session.hpp"

namespace tandaru::installer {
namespace {

using nlohmann::json;
using test::cert;
using test::Registry;
using testing::StubSession;

// Puts the config in Docker's default place under the session's home, so it has to run before the
// call that reads it. The folder is made first because writing the file needs it;
// create_directories accepts one that is already there.
void write_docker_config(const StubSession& t, const json& doc) {
  std::filesystem::create_directories(t.home / ".docker");
  test::write_file(t.home / ".docker/config.json", doc.dump());
}

TEST(CheckTools, DockerClientDaemonAndCompose) {
  const json info = {"info", "--format", "{{.ServerVersion}}"};
  const std::string daemon = "docker daemon is not running - start Docker Desktop, then run again";
  const std::string linux_hint =
      "On Linux the Docker daemon is the docker service: start it with \"sudo systemctl start docker\"; if it runs, "
      "your user may not reach it (add the user to the docker group).\n";
  struct Case {
    // A rule matches a program and the start of its arguments, then sets its exit code or output.
    // With an empty array the stub tools succeed, as the first row shows.
    json rules;
    std::string path;  // empty: the stub folder first
    std::string want;  // empty: success
  } cases[] = {
      {json::array(), "", ""},
      {json::array({{{"program", "docker"}, {"args_prefix", info}, {"exit", 1}}}), "", daemon},
      {json::array({{{"program", "docker"}, {"args_prefix", {"compose", "version"}}, {"exit", 1}}}), "",
       "docker compose is not available - install or update Docker Desktop"},
      {json::array(), "/nonexistent",
       "docker is not installed or not in PATH - install Docker Desktop from "
       "https://www.docker.com/products/docker-desktop/"},
      // The real client of this machine, which has no engine.
      {json::array(), "/usr/local/bin:/usr/bin:/bin", daemon},
  };
  for (const auto& c : cases) {
    // That row needs a real docker client; without one the expected text would be "not installed"
    // instead of the daemon message, so the row is left out.
    if (c.path.rfind("/usr/local", 0) == 0 && !std::filesystem::exists("/usr/local/bin/docker")) continue;
    // The texts stay on every platform; only Linux adds its hint line for a
    // daemon that does not answer.
    for (Platform platform : {Platform::kLinux, Platform::kWindows}) {
      // An explicit path takes the place of the stub folder. Under "/nonexistent" git cannot be
      // found either, yet the failure reported is the one about docker.
      StubSession t = c.path.empty() ? StubSession(c.rules) : StubSession(c.rules, "", {}, c.path);
      t.s().seams.platform = platform;
      Status st = check_tools(t.s());
      EXPECT_EQ(st ? "" : st.error().message(), c.want);
      // Callers can tell a stopped daemon by its error kind without comparing texts. Missing
      // docker and missing compose must not carry that kind.
      EXPECT_EQ(!st && st.error().is(kDockerDaemonDown), c.want == daemon) << c.want;
      EXPECT_EQ(t.out.str(), c.want == daemon && platform == Platform::kLinux ? linux_hint : "") << c.want;
      // Empties the buffer so that the check after prereqs_done sees only what that call prints,
      // not the Linux hint from check_tools.
      t.out.str("");
      auto done = prereqs_done(t.s());
      // A missing tool makes the answer false, not an error: the question "is this step done"
      // could still be answered.
      ASSERT_TRUE(done);
      // With working tools the answer also depends on the registry login, which these rows do not
      // set up, so it is not compared.
      if (!c.want.empty()) {
        EXPECT_FALSE(*done);
      }
      EXPECT_EQ(t.out.str(), "");  // the check of the step only answers
    }
  }
}

// The hint comes before the failure, and the success line keeps its text.
TEST(CheckTools, TheStepPrintsTheHintBeforeItsFailure) {
  StubSession down(json::array({{{"program", "docker"}, {"args_prefix", {"info"}}, {"exit", 1}}}));
  down.s().seams.platform = Platform::kLinux;
  Status st = setup_prereqs(down.s());
  ASSERT_FALSE(st);
  // The error goes through the session's terminal into the same buffer as the hint, so one string
  // comparison proves the order of the two.
  down.terminal->print_error(st.error());
  EXPECT_EQ(down.out.str(),
            "On Linux the Docker daemon is the docker service: start it with \"sudo systemctl start docker\"; if it "
            "runs, your user may not reach it (add the user to the docker group).\n"
            "docker daemon is not running - start Docker Desktop, then run again\n");

  StubSession up(json::array(), "", {{"registry", "localhost:5000"}});
  // An empty entry is enough to count as logged in. The session has no input, so a login prompt
  // here would end in "stopped by user" and fail the step.
  write_docker_config(up, {{"auths", {{"localhost:5000", json::object()}}}});
  ASSERT_TRUE(setup_prereqs(up.s()));
  EXPECT_EQ(up.out.str(),
            "git, docker daemon, and docker compose are available.\nDocker already logged in to localhost:5000.\n");
}

// Only the key under "auths" counts: an empty object is a login, while an entry for another
// registry or a credsStore alone is not. No file means not signed in, but unreadable JSON or an
// "auths" that is an array is an error, so a damaged config is not mistaken for a missing login.
TEST(HarborLogin, SignedInMeansAnAuthsEntryForTheRegistry) {
  struct Case {
    const char* config;  // nullptr: no file
    bool in_docker_config_dir;
    bool want;
    bool want_error;
  } cases[] = {
      {nullptr, false, false, false},
      {R"({"auths":{"localhost:5000":{}}})", false, true, false},
      {R"({"auths":{"other:5000":{"auth":"eDp5"}}, "credsStore":"x"})", false, false, false},
      {R"({"credsStore":"x"})", false, false, false},
      {R"({"auths":{"localhost:5000":{}}})", true, true, false},
      {"{not json", false, false, true},
      {R"({"auths":[]})", false, false, true},
  };
  for (const auto& c : cases) {
    StubSession t(json::array(), "", {{"registry", "localhost:5000"}});
    if (c.config != nullptr) {
      // DOCKER_CONFIG names the folder, not the file. In that row nothing is written to ~/.docker,
      // so a true answer can only come from the folder in the variable.
      std::string dir = c.in_docker_config_dir ? t.home / "dc" : t.home / ".docker";
      std::filesystem::create_directories(dir);
      test::write_file(dir + "/config.json", c.config);
      if (c.in_docker_config_dir) t.ctx.env.set("DOCKER_CONFIG", dir);
    }
    auto got = harbor_logged_in(t.s());
    ASSERT_EQ(!got, c.want_error) << (c.config ? c.config : "none");
    if (got) {
      EXPECT_EQ(*got, c.want) << (c.config ? c.config : "none");
    }
  }
}

TEST(HarborLogin, PromptsThenLogsInWithThePasswordOnStandardInput) {
  // The outer blanks of the password line are dropped and the inner one stays: "  s3 cret "
  // reaches docker as "s3 cret".
  StubSession t(json::array(), "robot\n  s3 cret \n", {{"registry", "localhost:5000"}});
  ASSERT_TRUE(harbor_login(t.s()));
  EXPECT_EQ(t.out.str(), "Harbor username: Harbor password: \n");
  auto calls = t.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The password is absent from the arguments, where other users of the machine could see it in
  // the process list; it travels on standard input alone.
  EXPECT_EQ(calls[0]["args"], json({"login", "localhost:5000", "-u", "robot", "--password-stdin"}));
  EXPECT_EQ(calls[0]["stdin"], "s3 cret");

  struct Case {
    const char* input;
    std::string want;
  } cases[] = {{"\n", "Harbor username cannot be empty"},
               {"robot\n\n", "Harbor password cannot be empty"},
               {"", "stopped by user"}};
  // An empty line and the end of input are different failures: "\n" is an empty user name, ""
  // means the user stopped. None of them may start docker.
  for (const auto& c : cases) {
    StubSession u(json::array(), c.input, {{"registry", "localhost:5000"}});
    Status st = harbor_login(u.s());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(u.calls().empty());
  }
}

// Pins the order of the sources. Options win only when user and password are both set, so
// "only-user" without a password falls through to the auth entry. That entry splits at its first
// colon, giving user "a" and password "b:c". A helper named for the registry beats both credsStore
// and the auth entry. A helper name with a path in it is not run.
TEST(HarborCredentials, OptionsThenAuthEntryThenHelper) {
  const json helper_rule = {{"program", "docker-credential-teststore"},
                            {"stdout", R"({"ServerURL":"x","Username":"helper-user","Secret":"helper-pw"})"}};
  struct Case {
    const char* name;
    json config;  // null: no file
    std::string user, password;
    json rules;
    Credentials want;
    bool helper_runs;
  } cases[] = {
      {"options win",
       {{"auths", {{"localhost:5000", {{"auth", "YTpi"}}}}}},
       "opt",
       "pw",
       json::array(),
       {"opt", "pw"},
       false},
      {"auth entry",
       {{"auths", {{"localhost:5000", {{"auth", "YTpiOmM="}}}}}},
       "only-user",
       "",
       json::array(),
       {"a", "b:c"},
       false},
      {"credential store",
       {{"credsStore", "teststore"}},
       "",
       "",
       json::array({helper_rule}),
       {"helper-user", "helper-pw"},
       true},
      {"per-registry helper wins",
       {{"credsStore", "other"},
        {"credHelpers", {{"localhost:5000", "teststore"}}},
        {"auths", {{"localhost:5000", {{"auth", "bm8tY29sb24="}}}}}},
       "",
       "",
       json::array({helper_rule}),
       {"helper-user", "helper-pw"},
       true},
      {"helper names a path", {{"credsStore", "../stubs/teststore"}}, "", "", json::array({helper_rule}), {}, false},
      {"helper fails",
       {{"credsStore", "teststore"}},
       "",
       "",
       json::array({{{"program", "docker-credential-teststore"}, {"exit", 1}, {"stdout", "credentials not found"}}}),
       {},
       true},
      {"no file", nullptr, "", "", json::array(), {}, false},
      {"broken file", "not an object", "", "", json::array(), {}, false},
  };
  for (const auto& c : cases) {
    StubSession t(c.rules, "", {{"registry", "localhost:5000"}});
    // A JSON null stands for no file at all. The "broken file" row still writes valid JSON, a bare
    // string, to show that a config that is no object gives empty credentials.
    if (!c.config.is_null()) write_docker_config(t, c.config);
    t.s().options.harbor_user = c.user;
    t.s().options.harbor_password = c.password;
    Credentials got = harbor_credentials(t.s());
    EXPECT_EQ(got.user, c.want.user) << c.name;
    EXPECT_EQ(got.password, c.want.password) << c.name;
    auto calls = t.calls();
    ASSERT_EQ(calls.size(), c.helper_runs ? 1u : 0u) << c.name;
    // This is Docker's credential helper protocol: the argument "get", with the registry address
    // on standard input.
    if (c.helper_runs) {
      EXPECT_EQ(calls[0]["args"], json({"get"}));
      EXPECT_EQ(calls[0]["stdin"], "localhost:5000");
    }
    // The lookup stays silent even when the helper fails; the warning is left to
    // harbor_user_email, as the last lines of its test show.
    EXPECT_EQ(t.out.str(), "") << c.name;
  }
}

TEST(HarborUserEmail, AnswersAndOneWarningPerFailure) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool trusted;
    bool server_up;
    std::string want;
    std::string warning;  // prefix of the one output line; {host} replaced
  } cases[] = {
      {"email", 200, R"({"username":"robot","email":"owner@tandaru.test"})", true, true, "owner@tandaru.test", ""},
      {"no email", 200, R"({"username":"robot","email":""})", true, true, "",
       "The {host} account has no email address - skipping the Keycloak platform owner.\n"},
      {"unauthorized", 401, R"({"errors":[]})", true, true, "",
       "{host} answered HTTP 401 Unauthorized for the current account - skipping the Keycloak platform owner.\n"},
      {"bad json", 200, "<html>", true, true, "", "Could not read the {host} account profile: "},
      {"untrusted certificate", 200, R"({"email":"x@y"})", false, true, "",
       "Could not reach {host} to read the account email: "},
      {"closed port", 200, "", true, false, "", "Could not reach {host} to read the account email: "},
  };
  for (const auto& c : cases) {
    // Held by pointer so that a row can destroy the server and leave its port closed. The host is
    // copied first, since it is still needed after that.
    auto registry = std::make_unique<Registry>(c.status, c.body);
    const std::string host = registry->host();
    if (!c.server_up) registry.reset();
    Settings::Map settings{{"registry", host}};
    // Without ca_file the client has no reason to accept the test certificate, so the connection
    // fails before an answer can be read.
    if (c.trusted) settings["ca_file"] = cert().cert;
    StubSession t(json::array(), "", settings);
    t.s().options.harbor_user = "robot";
    t.s().options.harbor_password = "s3cret";
    EXPECT_EQ(harbor_user_email(t.s()), c.want) << c.name;
    std::string warning = c.warning;
    if (auto p = warning.find("{host}"); p != std::string::npos) warning.replace(p, 6, host);
    const std::string out = t.out.str();
    // Only the start is compared, because some rows leave the reason at the end of the line open.
    // The next two checks cover the whole output: at most one line, and no password in it.
    EXPECT_EQ(out.substr(0, warning.size()), warning) << c.name << ": " << out;
    EXPECT_LE(std::count(out.begin(), out.end(), '\n'), 1) << c.name << ": " << out;
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
    // The header is checked just where a request can arrive: a closed port has no server left, and
    // a refused certificate ends the connection before the request.
    if (registry && c.trusted) {
      std::lock_guard<std::mutex> lock(registry->mu);
      EXPECT_EQ(registry->authorization, "Basic cm9ib3Q6czNjcmV0") << c.name;  // robot:s3cret
    }
  }
  // Neither options nor a Docker config supply credentials here. The text is about credentials and
  // not about reaching the host, so they are checked before any connection is tried.
  StubSession t(json::array(), "", {{"registry", "localhost:1"}});
  EXPECT_EQ(harbor_user_email(t.s()), "");
  EXPECT_EQ(t.out.str(), "Could not read the localhost:1 credentials - skipping the Keycloak platform owner.\n");
}

}  // namespace
}  // namespace tandaru::installer
