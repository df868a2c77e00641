/*
 * Runs the build-tandaru command and a small console program as real processes and judges them by
 * output, exit status, files left behind and calls to stubs. With piped input the programs show
 * numbered menus; on a pseudo-terminal they use arrow keys, hidden input and colours, and a test
 * there must wait for the expected text or echo state before it sends a key or signal. Docker is a
 * recording stub, and downloads come from a local fake site or fail on loopback. InstallerRun
 * prepares a signed-in registry and a valid release, so a run gets through the first two setup
 * steps to the feature questions.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/sha256.hpp"
#include "base/zip.hpp"
#include "support/fake_http_server.hpp"
#include "support/pty.hpp"
#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

namespace tandaru::test {
namespace {

using namespace std::chrono_literals;

// Shows one kind of prompt per run, chosen by its first argument, and prints a line with "result:
// " once it is answered. The absence of that line is how the tests tell an interrupted prompt from
// a finished one.
const std::string kConsole = std::string(TANDARU_STUB_DIR) + "/installer_console";
// Belongs to a user's own stop with Ctrl+C. Runs ended by SIGTERM or SIGHUP must not print it.
const std::string kGoodbye = "Goodbye! Build stopped - run the command again anytime, finished steps will be skipped.";
constexpr const char* kStorageLine =
    "Storage: at least 7-8 GB of free disk space is recommended depending on configuration (docker images 3.4-4.6 "
    "GB, volumes, and the downloaded code).";
constexpr const char* kTimeLine =
    "Time: a full install is estimated at 10-21 min depending on configuration; re-runs are much faster (finished "
    "steps are skipped).";

// Moves on by one character after each hit, so overlapping hits count: "aa" occurs twice in "aaa".
size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(BuildTandaruE2E, PlanHeaderAndSetupPhase) {
  ToolRunner tool;
  TempDir work;
  auto r = tool.run({"build-tandaru", "--dir", work.path()});
  // Only the start of the output is compared, up to the title of step 1, because what follows
  // depends on the docker found by the run.
  std::string want = std::string(kStorageLine) + "\n" + kTimeLine + "\nWorking folder: " + work.path() +
                     " (pass --dir <folder> to override)\n"
                     "Setup: 6 steps - the answers here shape the install steps.\n"
                     "[1/6] Check prerequisites (docker, harbor login) (est. ~15 sec)\n";
  EXPECT_EQ(r.out.substr(0, want.size()), want) << r.out;
  EXPECT_EQ(r.err, "");
  // The escape character starts every colour sequence, so its absence shows that redirected output
  // is plain.
  EXPECT_EQ(r.out.find('\033'), std::string::npos);
}

TEST(BuildTandaruE2E, CombinedMaintenanceOptionsAreRefusedBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--update-db", "--update-image"},
       "--update-db and --update-image cannot be combined - run them one at a time\n"},
      {{"--update-keycloak", "--update-domain", "--update-db"},
       "--update-db and --update-domain and --update-keycloak cannot be combined - run them one at a time\n"},
      // A value .env would get with a line break in it.
      {{"--db-password", "pw\nINJECTED=1"}, "value of --db-password contains a line break\n"},
      {{"--update-domain", "--domain", "app.example.test\r"}, "value of --domain contains a line break\n"},
  };
  for (const auto& c : cases) {
    ToolRunner tool;
    TempDir work;
    std::vector<std::string> args{"build-tandaru", "--dir", work.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = tool.run(args);
    EXPECT_EQ(r.exit_code, 1);
    // The refusal is the entire output, so it comes before the plan header. The message lists
    // options in a fixed order, not as typed: keycloak, domain, db is reported as db, domain,
    // keycloak.
    EXPECT_EQ(r.out, c.line);
    EXPECT_TRUE(std::filesystem::is_empty(work.path()));
  }
}

TEST(BuildTandaruE2E, ColoursOnlyOnATerminalWithoutNoColor) {
  TempDir home;
  TempDir work;
  struct Case {
    const char* no_color;  // nullptr: unset
    bool want_color;
  } cases[] = {{nullptr, true}, {"1", false}};
  for (const auto& c : cases) {
    // Built anew for each case, so the NO_COLOR of one case cannot reach the next.
    auto env = tool_env(home.path());
    if (c.no_color != nullptr) env["NO_COLOR"] = c.no_color;
    env["PATH"] = "/nonexistent";  // no docker: the first step ends the run at once
    PtySession pty(TANDARU_BIN, {"build-tandaru"}, env, work.path());
    pty.wait_exit(20s);
    const std::string& out = pty.output();
    EXPECT_NE(out.find(kTimeLine), std::string::npos) << out;
    if (c.want_color) {
      // The storage line is coloured as a whole, but in a step line only the counter is, so the
      // step title stays outside the sequence.
      EXPECT_NE(out.find(std::string("\033[36m") + kStorageLine + "\033[0m"), std::string::npos) << out;
      EXPECT_NE(out.find("\033[34m[1/6]\033[0m Check prerequisites"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find('\033'), std::string::npos) << out;
    }
  }
  // Output redirected: no colours even without NO_COLOR.
  ToolRunner tool;
  // Takes NO_COLOR out of the environment, so that the redirection alone must be the reason for
  // plain output.
  tool.set_env("NO_COLOR", std::nullopt);
  auto r = tool.run({"build-tandaru", "--dir", work.path()});
  EXPECT_NE(r.out.find(kStorageLine), std::string::npos);
  EXPECT_EQ(r.out.find('\033'), std::string::npos);
}

// The first setup step against the recording docker stub: signed in already,
// signing in with the password on standard input, and no usable docker.
TEST(BuildTandaruE2E, PrerequisitesAndRegistrySignIn) {
  const std::string step1 = "[1/6] Check prerequisites (docker, harbor login) (est. ~15 sec)";
  const std::string again = "\nThis command is idempotent \u2014 run it again once the problem is fixed\n";
  struct Case {
    const char* name;
    bool signed_in;
    std::string path;  // empty: the stubs first
    std::string want;
    int exit_code;  // -1: not checked (the next step runs)
  } cases[] = {
      {"signed in", true, "", step1 + " - SKIP (already done)\n[2/6] Download", -1},
      {"signs in", false, "",
       step1 + "\ngit, docker daemon, and docker compose are available.\nHarbor username: Harbor password: \n"
               "Login Succeeded\n    done in ",
       -1},
      {"no docker", false, "/nonexistent",
       step1 +
           "\nstep 1 (Check prerequisites (docker, harbor login)) failed: docker is not installed or not in PATH - "
           "install Docker Desktop from https://www.docker.com/products/docker-desktop/" +
           again,
       1},
      // On Linux one hint line about the docker service comes before the failure.
      {"no daemon", false, "/usr/local/bin:/usr/bin:/bin",
       step1 +
           "\nOn Linux the Docker daemon is the docker service: start it with \"sudo systemctl start docker\"; if it "
           "runs, your user may not reach it (add the user to the docker group).\n"
           "step 1 (Check prerequisites (docker, harbor login)) failed: docker daemon is not running - start "
           "Docker Desktop, then run again" +
           again,
       1},
  };
  for (const auto& c : cases) {
    // A new runner per case also means a new home folder, so the registry sign-in written for the
    // first case is not seen by the others.
    ToolRunner tool;
    TempDir work;
    const std::string registry = "localhost:5000";
    tool.set_env("TANDARU_REGISTRY", registry);
    tool.set_env("TANDARU_DIST_URL", "http://127.0.0.1:1");  // the download fails at once, on loopback
    tool.set_env("TANDARU_STUB_LOG", work / "stub-log.jsonl");
    tool.set_env("TANDARU_STUB_SCRIPT", work / "rules.json");
    tool.set_env("TANDARU_STUB_STDIN", "1");
    // The login reply is scripted because the expected output contains "Login Succeeded" right
    // after the password prompt.
    test::write_file(work / "rules.json",
                     R"({"rules":[{"program":"docker","args_prefix":["login"],"stdout":"Login Succeeded\n"}]})");
    if (!c.path.empty()) tool.set_env("PATH", c.path);
    if (c.signed_in) {
      std::filesystem::create_directories(tool.home() + "/.docker");
      // An entry for the registry under "auths" is enough for the step to count as done; it needs
      // no credentials inside.
      write_file(tool.home() + "/.docker/config.json", R"({"auths":{")" + registry + R"(":{}}})");
    }
    // The answers are used only by the case that prompts. The blanks around the password are there
    // to be trimmed: docker must receive "s3cret-pw".
    auto r = tool.run({"build-tandaru", "--dir", work / "code"}, "robot\n s3cret-pw \n");
    // A search instead of a full comparison, because the time after "done in" varies and later
    // steps may follow.
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.name << "\n" << r.out;
    if (c.exit_code >= 0) {
      EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
    }
    std::vector<nlohmann::json> logins;
    // With no stub on the PATH nothing is recorded, so the log may not exist. The loop keeps only
    // the docker login calls and drops the checks of the daemon and compose.
    if (std::filesystem::exists(work / "stub-log.jsonl")) {
      std::istringstream log(read_file(work / "stub-log.jsonl"));
      for (std::string line; std::getline(log, line);) {
        auto call = nlohmann::json::parse(line);
        if (call["args"].at(0) == "login") logins.push_back(call);
      }
    }
    // Only the "signs in" case may call docker login. This is an ASSERT because the lines below
    // read the first entry.
    ASSERT_EQ(logins.size(), std::string(c.name) == "signs in" ? 1u : 0u) << c.name;
    if (!logins.empty()) {
      // The password travels on standard input, and the full argument list is compared to show
      // that it is not on the command line, where other processes could read it.
      EXPECT_EQ(logins[0]["args"], nlohmann::json({"login", registry, "-u", "robot", "--password-stdin"}));
      EXPECT_EQ(logins[0]["stdin"], "s3cret-pw");
      EXPECT_EQ(r.out.find("s3cret-pw"), std::string::npos);
    }
  }
}

// A release on a local distribution site, the docker stub signed in to the
// registry, and the working folder `code` below a scratch folder.
struct InstallerRun {
  static constexpr const char* kCodePath = "/brisel-cli/template/code";
  static constexpr const char* kExample = "DB_HOST=postgres\nDB_PORT=5432\nMINIO_ENDPOINT=minio:9000\n";
  ToolRunner tool;
  TempDir scratch;
  FakeHttpServer site;
  std::string archive;
  std::string digest;
  // Initialised from scratch, so it must stay declared after it: members are initialised in the
  // order of their declaration. The folder itself is not created here, which lets a test begin
  // with a fresh installation.
  std::string dir = scratch / "code";
  // The archive is built on the spot and its digest computed from it, so the checksum list always
  // matches the download and a change to the sample files needs no new constant. The registry
  // entry in docker's configuration spares each run the login prompts.
  InstallerRun() {
    zip::EntrySpec example;
    example.name = ".env.example";
    example.data = kExample;
    zip::EntrySpec compose;
    compose.name = "docker-compose.yml";
    compose.data = "name: td\nservices:\n  nginx:\n    image: nginx\n";
    archive = zip::write_archive({example, compose}).value();
    digest = sha256_hex(archive);
    // The list has the layout of sha256sum: digest, two spaces, file name.
    site.answer("GET", std::string(kCodePath) + "/checksums.txt", 200, digest + "  code.zip\n", "text/plain");
    site.answer("GET", std::string(kCodePath) + "/code.zip", 200, archive, "application/zip");
    const std::string registry = "localhost:5000";
    tool.set_env("TANDARU_REGISTRY", registry);
    // The base address ends in a slash and kCodePath starts with one, so the tool must join them
    // with a single slash to reach the paths answered here.
    tool.set_env("TANDARU_DIST_URL", site.url() + "/");
    tool.set_env("TANDARU_STUB_LOG", scratch / "stub-log.jsonl");
    tool.set_env("TANDARU_STUB_SCRIPT", scratch / "rules.json");
    write_file(scratch / "rules.json", R"({"rules":[]})");
    std::filesystem::create_directories(tool.home() + "/.docker");
    write_file(tool.home() + "/.docker/config.json", R"({"auths":{")" + registry + R"(":{}}})");
  }
  // An installation of this release whose .env holds `env`.
  void install(const std::string& env) {
    std::filesystem::create_directories(dir);
    write_file(dir + "/.env.example", kExample);
    write_file(dir + "/docker-compose.yml", "name: td\n");
    // The recorded digest equals that of the release on offer, so the folder counts as up to date,
    // and the .env written next makes the features step find an existing installation.
    write_file(dir + "/.code.sha256", digest + "\n");
    write_file(dir + "/.env", env);
  }
  RunResult run(const std::string& input) { return tool.run({"build-tandaru", "--dir", dir}, input); }
};

// The text from the line starting with `from` up to the start of `to` (or the end).
std::string between(const std::string& out, const std::string& from, const std::string& to) {
  // Includes `from` and leaves out `to`: between("a[3]b[4]c", "[3]", "[4]") gives "[3]b". A
  // missing start gives an empty string, so the comparison in the test fails with a readable
  // difference. A missing `to` runs to the end.
  size_t start = out.find(from);
  if (start == std::string::npos) return "";
  size_t end = to.empty() ? std::string::npos : out.find(to, start);
  return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Builds the text of a menu as piped input gets it. No line break follows the question, because
// piped answers are not echoed; the next output continues on the same line. Two options "A" and
// "B" give "  1. A", "  2. B" and "Choose 1-2 (enter for 1): ".
std::string numbered_menu(const std::string& title, const std::vector<std::string>& options) {
  std::string s = title + "\n";
  for (size_t i = 0; i < options.size(); ++i) s += "  " + std::to_string(i + 1) + ". " + options[i] + "\n";
  return s + "Choose 1-" + std::to_string(options.size()) + " (enter for 1): ";
}

constexpr const char* kFeaturesStep = "[3/6] Setup features (storage, database, keycloak, smtp, redis)\n";
// Without a line break, unlike the constant above, since it only marks where the features step
// ends and the rest of that line is not compared.
constexpr const char* kHostsStep = "[4/6] Register local domains in hosts file";

TEST(BuildTandaruE2E, AMalformedCodeDigestStopsBeforeTheDownload) {
  InstallerRun run;
  const std::string list = std::string(InstallerRun::kCodePath) + "/checksums.txt";
  const std::string zip = std::string(InstallerRun::kCodePath) + "/code.zip";
  // Takes the place of the list set up by the constructor. The valid second line is there to tempt
  // the tool: it must stop at the malformed entry for code.zip and not go on looking for a better
  // one.
  run.site.answer("GET", list, 200, "e6ef-not-a-digest  code.zip\n" + run.digest + "  code.zip\n", "text/plain");
  auto r = run.run("");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("\nstep 2 (Download release-tandaru-local) failed: checksums.txt lists no valid SHA-256 "
                       "digest for code.zip (expected 64 hexadecimal digits)\n"),
            std::string::npos)
      << r.out;
  size_t lists = 0;
  for (const auto& req : run.site.requests()) {
    EXPECT_NE(req.path, zip);
    // Adds 1 for each request of the list, as the comparison converts to 0 or 1. The total of 1
    // below shows that a malformed list is not fetched again.
    lists += req.path == list;
  }
  EXPECT_EQ(lists, 1u);
  // Nothing but the run's log, which a re-run does not count.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(run.dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"logs"});
  // The output must also point to the log file that the failed run left in that folder.
  EXPECT_FALSE(split_log_pointer(r.out).path.empty()) << r.out;
}

TEST(BuildTandaruE2E, FeatureSelectionOnAFreshFolder) {
  InstallerRun run;
  // Seven empty answers: five feature menus, then the application secrets and the gateway secret.
  // Each takes option 1, the default.
  auto r = run.run(std::string(7, '\n'));
  std::string want = kFeaturesStep;
  const std::pair<const char*, const char*> features[] = {{"Storage", "minio"},
                                                          {"Database", "postgres"},
                                                          {"Keycloak", "keycloak"},
                                                          {"SMTP", "mailpit"},
                                                          {"Redis", "redis"}};
  const std::vector<std::string> externals = {"External MinIO/S3 server", "External PostgreSQL server",
                                              "External Keycloak server", "External SMTP server",
                                              "External Redis server"};
  // All five menus come first and the five confirmations follow as a block, so the expected text
  // needs two loops.
  for (size_t i = 0; i < 5; ++i) {
    want += numbered_menu(std::string(features[i].first) + " mode:",
                          {std::string("Local ") + features[i].second + " container", externals[i]});
  }
  for (const auto& [name, container] : features)
    want += std::string("Using the bundled local ") + container + " container.\n";
  want += numbered_menu(
      "Application secrets (tenant encryption & JWT):",
      {"Generate automatically (default)", "Enter existing secrets - reuse a database from a previous installation"});
  want += numbered_menu("Gateway shared secret (proxy <-> services X-Gateway-Token):",
                        {"Generate automatically (default)", "Enter an existing GATEWAY_SHARED_SECRET"});
  EXPECT_EQ(between(r.out, kFeaturesStep, kHostsStep), want) << r.out;
  // The comparison above would also pass if the output ended after the last menu. This one demands
  // that the hosts step follows directly.
  EXPECT_NE(r.out.find(std::string(want) + kHostsStep), std::string::npos) << r.out;
}

TEST(BuildTandaruE2E, ExternalKeycloakWithRealmValuesTypedByHand) {
  InstallerRun run;
  // The distribution site's listener on 127.0.0.1 stands in for the Keycloak server.
  const std::string port = std::to_string(run.site.port());
  const std::string url = "http://localhost:" + port + "/sso";
  // Four toggle answers, the realm prompts (two typed secrets), the two secret menus.
  auto r = run.tool.run({"build-tandaru", "--dir", run.dir, "--keycloak", "external", "--keycloak-url", url,
                         "--keycloak-setup", "manual"},
                        "\n\n\n\n\n\nkc-secret-typed\n\nintegration-secret-typed\n\n\n");
  // Keycloak is set by the options, so four empty answers cover the other features. Two more
  // accept realm values, then come the first secret, one empty answer, the second secret and two
  // empty answers for the secret menus. A new prompt in between would shift the typed secrets to
  // the wrong question.
  const std::string out = between(r.out, kFeaturesStep, kHostsStep);
  for (const std::string& line :
       {"Checking connection to localhost:" + port + "...\n",
        "URL " + url + " is this machine - containers will reach it as http://host.docker.internal:" + port + "/sso.\n",
        "Keycloak set to external " + url +
            " (realm & clients taken from your input) - the local keycloak container will not be started.\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_NE(r.out.find(kHostsStep), std::string::npos) << r.out;
  // Typed secrets must not be repeated in either stream, not even in the summary of the chosen
  // values.
  for (const char* secret : {"kc-secret-typed", "integration-secret-typed"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
  }
}

TEST(BuildTandaruE2E, ExistingInstallationKeepsItsConfigurationOrHandsOverToTheDomainUpdate) {
  const std::string menu = numbered_menu("Existing installation found (.env present):",
                                         {"Do nothing - keep current configuration (default)", "Reconfigure features",
                                          "Update the public domain (app, studio, sso)"});
  // .env without the gateway secret: keeping asks for it, and the end of
  // piped input fails the run there, naming the question, before any
  // install step.
  const std::string env = "DB_HOST=10.0.0.9\nDB_PORT=5432\nDB_NAME=tandaru_db\nMINIO_ENDPOINT=minio:9000\n";
  {
    InstallerRun run;
    run.install(env);
    auto r = run.run("\n");
    EXPECT_EQ(between(split_log_pointer(r.out).before, kFeaturesStep, ""),
              kFeaturesStep + menu +
                  "Keeping current configuration (nothing changed), detected from .env:\n"
                  "  Storage  : local\n"
                  "  Database : external (10.0.0.9:5432/tandaru_db)\n"
                  "  Keycloak : local\n"
                  "  SMTP     : local\n"
                  "  Redis    : local\n" +
                  numbered_menu("Gateway shared secret (proxy <-> services X-Gateway-Token):",
                                {"Generate automatically (default)", "Enter an existing GATEWAY_SHARED_SECRET"}) +
                  "input ended at: Gateway shared secret (proxy <-> services X-Gateway-Token):\n")
        << r.out;
    EXPECT_EQ(r.exit_code, 1);
  }
  {
    InstallerRun run;
    run.install(env);
    // The domain update takes over: its own check refuses this .env.
    auto r = run.run("3\n");
    // Answer 3 picks the domain update. Its refusal follows the menu directly, so the gateway
    // secret is not asked for on this path.
    EXPECT_EQ(between(split_log_pointer(r.out).before, kFeaturesStep, ""),
              kFeaturesStep + menu +
                  "this installation predates the domain-based .env (NGINX_DOMAIN missing) - re-run a full build "
                  "with the latest code first\n")
        << r.out;
    EXPECT_EQ(r.exit_code, 1);
  }
}

TEST(InstallerConsoleE2E, ToggleMenuWithArrowsEnterAndSpace) {
  TempDir home;
  PtySession pty(kConsole, {"toggle"}, tool_env(home.path()));
  // The last row is the sign that the menu is fully drawn. A terminal turns each line break into
  // "\r\n", hence the ending.
  ASSERT_TRUE(pty.wait_for("  Back\r\n")) << pty.output();
  EXPECT_FALSE(pty.echo_on());
  // One key per read: wait for each redraw before the next key.
  const char* keys[] = {"\r",       // Enter on a row flips it (storage external)
                        "\033[B",   // down to Database
                        " ",        // space flips it
                        "\033[D",   // left flips it back
                        "\033[B"};  // down to Continue
  // Each redraw moves the cursor up four lines and paints the rows again. The first painting has
  // no such move, so after key n there are n moves but n + 1 "Back" rows.
  size_t redraws = 0;
  for (const char* key : keys) {
    pty.send(key);
    ASSERT_TRUE(pty.wait_for_count("\033[4A", ++redraws)) << pty.output();
    ASSERT_TRUE(pty.wait_for_count("Back\r\n", redraws + 1)) << pty.output();
  }
  // The cursor is on Continue now, so this Enter ends the menu. Storage was flipped once and stays
  // external; Database was flipped twice and is local again.
  pty.send("\r");
  ASSERT_TRUE(pty.wait_for("result: ")) << pty.output();
  EXPECT_EQ(pty.wait_exit(), 0);
  EXPECT_NE(pty.output().find("result: continue storage=external database=local"), std::string::npos) << pty.output();
  EXPECT_NE(pty.output().find("\033[1m\033[36mFeatures\033[0m\r\n(panah atas/bawah pindah"), std::string::npos);
  EXPECT_TRUE(pty.echo_on());
}

TEST(InstallerConsoleE2E, ArrowSelectAndCtrlCInAMenu) {
  TempDir home;
  {
    PtySession pty(kConsole, {"select"}, tool_env(home.path()));
    ASSERT_TRUE(pty.wait_for("  three  \r\n")) << pty.output();
    pty.send("\033[B\033[B");  // one read: only the first key counts
    // The second "three" row comes from the first redraw, so the menu has handled its input before
    // Enter is sent.
    ASSERT_TRUE(pty.wait_for_count("three  \r\n", 2)) << pty.output();
    pty.send("\r");
    ASSERT_TRUE(pty.wait_for("result: ")) << pty.output();
    EXPECT_EQ(pty.wait_exit(), 0);
    // The result counts from 0: one step down from the first row gives 1. Had both arrow keys
    // counted, it would be 2.
    EXPECT_NE(pty.output().find("result: 1"), std::string::npos) << pty.output();
  }
  {
    PtySession pty(kConsole, {"select"}, tool_env(home.path()));
    ASSERT_TRUE(pty.wait_for("  three  \r\n")) << pty.output();
    pty.send("\x03");
    // A stop by the user is not a failure, so the status is 0. The missing result line shows that
    // no row was chosen by it.
    EXPECT_EQ(pty.wait_exit(), 0);
    EXPECT_EQ(count(pty.output(), kGoodbye), 1u) << pty.output();
    EXPECT_EQ(pty.output().find("result:"), std::string::npos);
    EXPECT_TRUE(pty.echo_on());
  }
}

TEST(InstallerConsoleE2E, CtrlCAtALinePromptEndsThroughTheWatcher) {
  TempDir home;
  struct Case {
    const char* what;
    const char* prompt;
  } cases[] = {{"prompt", "Name: "}, {"password", "Secret: "}};
  for (const auto& c : cases) {
    PtySession pty(kConsole, {c.what}, tool_env(home.path()));
    ASSERT_TRUE(pty.wait_for(c.prompt)) << pty.output();
    // Only the password prompt turns echo off, and its text can appear before that has happened.
    // Waiting for it makes sure that Ctrl+C arrives while the console really is changed and has to
    // be put back.
    if (std::string(c.what) == "password") {
      ASSERT_TRUE(pty.wait_echo(false));
    }
    pty.send("\x03");
    EXPECT_EQ(pty.wait_exit(), 0) << c.what;
    EXPECT_EQ(count(pty.output(), kGoodbye), 1u) << pty.output();
    EXPECT_TRUE(pty.echo_on()) << c.what;
  }
}

TEST(InstallerConsoleE2E, CtrlCWhileAProgramRunsEndsAtOnce) {
  TempDir home;
  PtySession pty(kConsole, {"command"}, tool_env(home.path()));
  ASSERT_TRUE(pty.wait_for("running\r\n")) << pty.output();
  auto started = std::chrono::steady_clock::now();
  pty.send("\x03");
  EXPECT_EQ(pty.wait_exit(5s), 0);
  // Ctrl+C must cut the running program short. The missing result line below shows that the step
  // did not simply finish.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(count(pty.output(), kGoodbye), 1u) << pty.output();
  EXPECT_EQ(pty.output().find("result:"), std::string::npos);
}

TEST(InstallerConsoleE2E, PromptsOnATerminal) {
  TempDir home;
  {
    PtySession pty(kConsole, {"password"}, tool_env(home.path()));
    ASSERT_TRUE(pty.wait_for("Secret: ")) << pty.output();
    // Typing before echo is off would let the terminal itself show the password, and the count
    // below would be 2.
    ASSERT_TRUE(pty.wait_echo(false));
    pty.send("hunter2\r");
    ASSERT_TRUE(pty.wait_for("result: ")) << pty.output();
    EXPECT_EQ(pty.wait_exit(), 0);
    EXPECT_EQ(count(pty.output(), "hunter2"), 1u) << pty.output();  // only the program's own result line
    EXPECT_TRUE(pty.echo_on());
  }
  {
    PtySession pty(kConsole, {"prompt"}, tool_env(home.path()));
    ASSERT_TRUE(pty.wait_for("Name: ")) << pty.output();
    // The blanks around the name are trimmed, so the result reads "Ada". The carriage return is
    // what the Enter key sends.
    pty.send("  Ada \r");
    ASSERT_TRUE(pty.wait_for("City: ")) << pty.output();
    pty.send("Bandung\r");
    EXPECT_EQ(pty.wait_exit(), 0);
    EXPECT_NE(pty.output().find("result: Ada/Bandung"), std::string::npos) << pty.output();
  }
}

TEST(InstallerConsoleE2E, PipedInputUsesNumberedMenusAndReadsSecretsFromThePipe) {
  ToolRunner tool;
  tool.set_env("NO_COLOR", std::nullopt);
  // "2" makes storage external and the empty line takes option 1, local, for the database. The
  // result line has the same form as after the arrow-key menu, so callers need not know which kind
  // was shown.
  auto r = tool.run_program(kConsole, {"toggle"}, "2\n\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "Storage mode:\n  1. local (minio)\n  2. external (S3)\nChoose 1-2 (enter for 1): "
            "Database mode:\n  1. local (postgres)\n  2. external\nChoose 1-2 (enter for 1): "
            "result: continue storage=external database=local\n");

  auto pw = tool.run_program(kConsole, {"password"}, "s3cret\n");
  EXPECT_EQ(pw.exit_code, 0);
  // The program itself writes the line break after "Secret: ", as no typed Enter moves the output
  // to a new line.
  EXPECT_EQ(pw.out, "Secret: \nresult: s3cret\n");

  // Piped input that ends at a prompt is a script missing an answer, not a
  // user stopping: status 1 and the prompt named.
  auto eof = tool.run_program(kConsole, {"password"}, "");
  EXPECT_EQ(eof.exit_code, 1);
  EXPECT_EQ(eof.out, "Secret: \ninput ended at: Secret\n");
}

// SIGTERM (a plain kill) and SIGHUP (the terminal going away) while a menu
// or a password prompt holds the console without echo: the console is put
// back, no goodbye line, and the process ends by the signal itself.
TEST(InstallerConsoleE2E, TermAndHangUpRestoreTheConsoleAndEndByTheSignal) {
  TempDir home;
  struct Case {
    const char* what;
    const char* shown;
  } cases[] = {{"select", "  three  \r\n"}, {"toggle", "  Back\r\n"}, {"password", "Secret: "}};
  for (const auto& c : cases) {
    for (int sig : {SIGTERM, SIGHUP}) {
      PtySession pty(kConsole, {c.what}, tool_env(home.path()));
      ASSERT_TRUE(pty.wait_for(c.shown)) << pty.output();
      // The signal must arrive while the console is changed; sent earlier, there would be nothing
      // to restore and the test would prove nothing.
      ASSERT_TRUE(pty.wait_echo(false)) << c.what;
      ASSERT_EQ(::kill(pty.pid(), sig), 0);
      // Death by a signal is reported as 128 plus its number, so SIGTERM (15) gives 143 and SIGHUP
      // (1) gives 129.
      EXPECT_EQ(pty.wait_exit(), 128 + sig) << c.what << " " << sig;
      EXPECT_TRUE(pty.echo_on()) << c.what << " " << sig;
      EXPECT_EQ(pty.output().find(kGoodbye), std::string::npos) << pty.output();
      EXPECT_EQ(pty.output().find("result:"), std::string::npos) << pty.output();
    }
  }
}

// The terminal going away ends the program in the foreground too: its step
// fails at about the moment the watcher takes the signal, and the run still
// ends by the signal, without an error of its own (a race: several rounds).
TEST(InstallerConsoleE2E, HangUpWhileAProgramRunsEndsByTheSignal) {
  TempDir home;
  for (int round = 0; round < 5; ++round) {
    PtySession pty(kConsole, {"command"}, tool_env(home.path()));
    ASSERT_TRUE(pty.wait_for("running\r\n")) << pty.output();
    // The whole foreground group, as a hang-up reaches it.
    ASSERT_EQ(::kill(-pty.pid(), SIGHUP), 0);
    EXPECT_EQ(pty.wait_exit(), 128 + SIGHUP) << pty.output();
    // This sequence switches to red. Its absence shows that the failure of the killed program was
    // not reported as an error of the run.
    EXPECT_EQ(pty.output().find("\033[31m"), std::string::npos) << pty.output();
    EXPECT_EQ(pty.output().find(kGoodbye), std::string::npos) << pty.output();
  }
}

// A new platform owner's password that nothing has shown is printed by the
// watcher before the process ends: before the goodbye line on Ctrl+C, alone
// on SIGTERM; never a second time.
TEST(InstallerConsoleE2E, AnUnshownOwnerPasswordOutlivesCtrlCAndTerm) {
  TempDir home;
  const std::string line = "New platform owner owner@example.test created, password: 0wner-pw (shown once)";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int sig;  // 0: Ctrl+C typed
    int want_exit;
    bool want_line;
  } cases[] = {
      {"Ctrl+C", {"owner"}, 0, 0, true},
      {"SIGTERM", {"owner"}, SIGTERM, 128 + SIGTERM, true},
      {"Ctrl+C after the summary showed it", {"owner", "shown"}, 0, 0, false},
  };
  for (const auto& c : cases) {
    PtySession pty(kConsole, c.args, tool_env(home.path()));
    // The prompt is the sign that the program has set up its owner password and is waiting; an
    // earlier signal could arrive before there is anything to print.
    ASSERT_TRUE(pty.wait_for("Name: ")) << pty.output();
    if (c.sig == 0) {
      pty.send("\x03");
    } else {
      ASSERT_EQ(::kill(pty.pid(), c.sig), 0);
    }
    EXPECT_EQ(pty.wait_exit(), c.want_exit) << c.name;
    const std::string& out = pty.output();
    // Exactly one in all three cases: either the watcher prints the password on the way out or the
    // summary has already shown it. None would lose the password for good.
    EXPECT_EQ(count(out, "0wner-pw"), 1u) << c.name << "\n" << out;
    EXPECT_EQ(out.find(line) != std::string::npos, c.want_line) << c.name << "\n" << out;
    if (c.sig == 0) {
      EXPECT_EQ(count(out, kGoodbye), 1u) << out;
      if (c.want_line) {
        EXPECT_LT(out.find(line), out.find(kGoodbye)) << out;
      }
    } else {
      EXPECT_EQ(out.find(kGoodbye), std::string::npos) << out;
    }
  }
}

// One run per working folder: a second run in the same folder (here reached
// through a link) stops at once naming the folder and the first run's pid;
// the lock lives outside the folder and dies with its run.
TEST(BuildTandaruE2E, ASecondRunInTheSameFolderStopsAtOnce) {
  TempDir home;
  TempDir work;
  const std::string site = work / "site";
  std::filesystem::create_directories(site);
  // Two paths to one folder. The lock has to go by the real folder, or the second run would not
  // notice the first.
  std::filesystem::create_symlink(site, work / "link");
  auto env = tool_env(home.path());
  env["TANDARU_REGISTRY"] = "localhost:5000";
  env["TANDARU_DIST_URL"] = "http://127.0.0.1:1";
  env["TANDARU_STUB_LOG"] = work / "stub-log.jsonl";
  // Not signed in to the registry: the first run waits at the login prompt.
  PtySession first(TANDARU_BIN, {"build-tandaru", "--dir", site}, env, work.path());
  ASSERT_TRUE(first.wait_for("Harbor username: ", 20s)) << first.output();

  ToolRunner second;
  // Both runs share one home, as two terminals of the same user would. The lock is not in the
  // working folder, so they have to agree on a place outside it.
  second.set_env("HOME", home.path());
  second.set_env("TANDARU_STUB_LOG", work / "stub-log.jsonl");
  const auto started = std::chrono::steady_clock::now();
  auto r = second.run({"build-tandaru", "--dir", work / "link"}, "", work.path());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(r.exit_code, 1);
  // The message names the real folder although the link was passed. It is the whole output, so the
  // lock is tested before the plan header is printed.
  EXPECT_EQ(r.out, "another build-tandaru run (pid " + std::to_string(first.pid()) + ") is working in " + site +
                       " - wait for it to finish (or stop it), then run again\n");
  // The first run is still in step 1 and has written nothing, and the refused run must not leave
  // anything either, not even a log.
  EXPECT_TRUE(std::filesystem::is_empty(site));

  // The first run killed outright: its lock went with it.
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  // SIGKILL gives a process no chance to clean up, so the lock must vanish with the process
  // itself. Waiting for the exit here makes sure of that before the third run starts.
  EXPECT_EQ(first.wait_exit(), 128 + SIGKILL);
  second.set_env("PATH", "/nonexistent");  // no docker: the run ends at its first step
  auto third = second.run({"build-tandaru", "--dir", site}, "", work.path());
  // Reaching step 1 shows that the lock was free. The run then ends for lack of docker, which is
  // expected, so its exit status is not checked.
  EXPECT_EQ(third.out.find("another build-tandaru run"), std::string::npos) << third.out;
  EXPECT_NE(third.out.find("[1/6] Check prerequisites"), std::string::npos) << third.out;
  // The fresh folder is still empty: no lock file in it.
  EXPECT_TRUE(std::filesystem::is_empty(site));
}

}  // namespace
}  // namespace tandaru::test
