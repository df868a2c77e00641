/*
 * Runs the status, start, stop, logs and uninstall modes through execute() and compares exit code,
 * output and docker arguments. `Installed` prepares a folder with an .env and a compose file and
 * scripts docker's answers, so a test can choose the container states. Flags are set through
 * options() before run(); out() and docker_calls() are read afterwards. The last test uses the
 * recording InstallerFixture instead, because it is about which mode is chosen or refused, not
 * about docker's answers.
 */
#include "installer/modes/lifecycle.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "installer/installer.hpp"
#include "unit/installer/fixture.hpp"
#include "unit/installer/stub_session.hpp"

namespace tandaru::installer {
namespace {

using nlohmann::json;
using testing::InstallerFixture;

// APP_ORIGIN refers to the port by name and SSO_ORIGIN spells it out, so the status shows 8100 in
// both only if references are expanded.
const char* const kEnv =
    "TD_PORT_NGINX=8100\nAPP_ORIGIN=https://tandaru.test:${TD_PORT_NGINX}\nSSO_ORIGIN=https://tandaru.test:8100/sso\n"
    "MINIO_ORIGIN=https://minio.tandaru.test:8100\n";
// Status rows and the unknown-service message follow the order of this listing.
const char* const kServices = "postgres\nkeycloak\nminio\nminio-init\nnginx\n";

// `extra` holds the scripted answer. The two keys set here are written last and would replace keys
// of the same name in it.
json rule(const std::vector<std::string>& prefix, json extra = json::object()) {
  extra["program"] = "docker";
  extra["args_prefix"] = prefix;
  return extra;
}

// An installed folder whose docker is the recording stub; the container
// states come from the stub's scripted listing.
struct Installed {
  testing::StubSession stub;
  // `services` maps a service to a state word of the stub; one that is left out has no container.
  // Port pairs are published, then target: 8100 and 80 come out as 8100->80/tcp.
  explicit Installed(const json& services, const std::string& input = "", const std::string& env = kEnv)
      : stub(json::array({rule({"compose", "config", "--services"}, {{"stdout", kServices}}),
                          rule({"compose", "ps", "--all", "--format", "json"},
                               {{"action", "ps"},
                                {"services", services},
                                {"ports", {{"nginx", {{8100, 80}}}, {"postgres", {{8101, 5432}}}}}})}),
             input) {
    test::write_file(stub.dir / ".env", env);
    // The `name` entry is the project name that uninstall prints and expects to be typed.
    test::write_file(stub.dir / "docker-compose.yml", "name: tandaru-fixture\nservices:\n  nginx:\n    image: x\n");
    // execute() would start the watcher and lock the folder through these two seams; the empty
    // versions keep both out of the tests.
    stub.s().seams.start_interrupt_watcher = [](Session&) {};
    stub.s().seams.lock_working_folder = [](Session&) -> Status { return {}; };
  }
  Options& options() { return stub.s().options; }
  int run() { return execute(stub.s(), true); }
  std::string out() const { return stub.out.str(); }
  std::vector<std::vector<std::string>> docker_calls() const {
    std::vector<std::vector<std::string>> argvs;
    for (const auto& c : stub.calls()) {
      auto args = c["args"].get<std::vector<std::string>>();
      // Without this filter each expected list would have to begin with the calls of the tools
      // check. The size is tested before args[1] is read because a call may have a single
      // argument.
      if (args[0] == "info" || (args.size() > 1 && args[1] == "version")) continue;  // the tools check
      argvs.push_back(args);
    }
    return argvs;
  }
};

// `healthy` comes out as running with a passing health check, `running` as running without one,
// and `done` as exited (0), which still counts towards "All 5 services are running".
const json kAllWell = {{"postgres", "healthy"},
                       {"keycloak", "healthy"},
                       {"minio", "running"},
                       {"minio-init", "done"},
                       {"nginx", "running"}};

// The URLs come from .env: BE and Mailpit append /api/v1 and /mailpit to APP_ORIGIN, while
// Keycloak and Minio have origins of their own. A row without ports ends at its last word, with no
// padding behind it.
TEST(Lifecycle, StatusListsEveryServiceAndTheUrls) {
  Installed all_well(kAllWell);
  all_well.options().status = true;
  EXPECT_EQ(all_well.run(), 0) << all_well.out();
  EXPECT_EQ(all_well.out(),
            "SERVICE     STATE       HEALTH     PORTS\n"
            "postgres    running     healthy    8101->5432/tcp\n"
            "keycloak    running     healthy\n"
            "minio       running     -\n"
            "minio-init  exited (0)  -\n"
            "nginx       running     -          8100->80/tcp\n"
            "\n"
            "App             : https://tandaru.test:8100\n"
            "BE              : https://tandaru.test:8100/api/v1\n"
            "Keycloak        : https://tandaru.test:8100/sso\n"
            "Minio           : https://minio.tandaru.test:8100\n"
            "Mailpit         : https://tandaru.test:8100/mailpit\n"
            "\n"
            "All 5 services are running.\n");
  // Both commands only read, so asking for the status leaves the stack as it is.
  EXPECT_EQ(all_well.docker_calls(), (std::vector<std::vector<std::string>>{
                                         {"compose", "config", "--services"},
                                         {"compose", "ps", "--all", "--format", "json"},
                                     }));

  // Starting health checks count as running; unhealthy, exited, restarting
  // and missing containers do not, and the last line names them.
  Installed troubled(
      {{"postgres", "starting"}, {"keycloak", "unhealthy"}, {"minio", "exited"}, {"nginx", "restarting"}}, "",
      std::string(kEnv) + "EMAIL_HOST=mail.example.com\n");
  // postgres is still starting and therefore missing from the closing list, which gives keycloak,
  // minio and nginx in listing order, each with its reason in brackets.
  troubled.options().status = true;
  EXPECT_EQ(troubled.run(), 1);
  EXPECT_NE(troubled.out().find("minio-init  not created  -\n"), std::string::npos) << troubled.out();
  EXPECT_EQ(troubled.out().find("Mailpit"), std::string::npos) << troubled.out();  // external SMTP
  EXPECT_TRUE(troubled.out().ends_with(
      "not running as it should: keycloak (unhealthy), minio (exited (1)), nginx (restarting)\n"))
      << troubled.out();
}

// The exit code and `ok` have to agree, and the document is complete in the failing run too, so a
// script can find the cause in it.
TEST(Lifecycle, StatusAsJson) {
  for (bool well : {true, false}) {
    json services = kAllWell;
    if (!well) services["nginx"] = "unhealthy";
    Installed inst(services);
    inst.options().status = true;
    inst.options().output = "json";
    EXPECT_EQ(inst.run(), well ? 0 : 1);
    json doc = json::parse(inst.out());  // one document and nothing else
    ASSERT_EQ(doc["services"].size(), 5u);
    // The entry is compared as a whole, so a new field in it fails here. A running service has no
    // exit_code, unlike the exited minio-init checked next.
    EXPECT_EQ(doc["services"][0],
              json::parse(R"({"name":"postgres","state":"running","health":"healthy",)"
                          R"("ports":[{"published":8101,"target":5432,"protocol":"tcp"}],"problem":null})"));
    EXPECT_EQ(doc["services"][3]["exit_code"], 0);
    // A service without a health check reports null, not a word. Both branches are wrapped in json
    // because the conditional operator needs a common type.
    EXPECT_EQ(doc["services"][4]["health"], well ? json(nullptr) : json("unhealthy"));
    EXPECT_EQ(doc["urls"]["app"], "https://tandaru.test:8100");
    EXPECT_EQ(doc["ok"], well);
  }
  Installed bad(kAllWell);
  bad.options().status = true;
  bad.options().output = "yaml";
  EXPECT_EQ(bad.run(), 1);
  EXPECT_EQ(bad.out(), "invalid output format \"yaml\" for --status (use json)\n");
}

TEST(Lifecycle, StartStopAndLogsRunTheirComposeCommands) {
  struct Case {
    const char* name;
    std::function<void(Options&)> set;
    std::vector<std::string> want;
    // The logs rows leave this empty. ends_with("") holds for any output, so those rows test only
    // the exit code and the command.
    std::string last_line;
  } cases[] = {
      {"start",
       [](Options& o) { o.start = true; },
       {"compose", "up", "-d"},
       "Stack started in 0 sec - check it with --status.\n"},
      {"stop",
       [](Options& o) { o.stop = true; },
       {"compose", "stop"},
       "Stack stopped in 0 sec - containers and volumes are kept; start it again with --start.\n"},
      {"logs", [](Options& o) { o.logs = true; }, {"compose", "logs", "--tail", "100"}, ""},
      {"logs of one, followed",
       [](Options& o) {
         o.logs = true;
         o.service = "keycloak";
         o.follow = true;
       },
       {"compose", "logs", "--tail", "100", "--follow", "keycloak"},
       ""},
  };
  for (const auto& c : cases) {
    Installed inst(kAllWell);
    // A clock that stands still makes the durations 0 sec on a machine of any speed.
    inst.stub.s().seams.now = [] { return std::chrono::steady_clock::time_point{}; };
    c.set(inst.options());
    EXPECT_EQ(inst.run(), 0) << c.name << inst.out();
    auto calls = inst.docker_calls();
    ASSERT_FALSE(calls.empty()) << c.name;
    // Only the last call is compared, which leaves a mode free to query docker before it acts.
    EXPECT_EQ(calls.back(), c.want) << c.name;
    EXPECT_TRUE(inst.out().ends_with(c.last_line)) << c.name << inst.out();
  }

  // External services stay out of the start, as in the install.
  Installed external(kAllWell, "", std::string(kEnv) + "MINIO_ENDPOINT=s3.example.com\n");
  // MINIO_ENDPOINT takes both minio and minio-init out of the start. The remaining services are
  // then named one by one, in alphabetical order, and --no-deps keeps compose from bringing minio
  // back as a dependency. A fully local stack needs neither and runs a plain `up -d`.
  external.options().start = true;
  EXPECT_EQ(external.run(), 0) << external.out();
  EXPECT_EQ(external.docker_calls().back(),
            (std::vector<std::string>{"compose", "up", "-d", "--no-deps", "keycloak", "nginx", "postgres"}));

  // The name is looked up in the service listing, so a wrong one is answered with the valid names.
  Installed unknown(kAllWell);
  unknown.options().logs = true;
  unknown.options().service = "kc";
  EXPECT_EQ(unknown.run(), 1);
  EXPECT_EQ(unknown.out(),
            "no service \"kc\" in this installation (services: postgres, keycloak, minio, minio-init, nginx)\n");
}

// Without the volumes option nothing is asked and the data stays. With it, the exact project name
// must be typed or --yes given; a wrong name or the end of input gives exit code 1.
TEST(Lifecycle, UninstallKeepsVolumesUnlessConfirmed) {
  struct Case {
    const char* name;
    bool volumes;
    bool yes;
    // An empty string means that input ends at the first read. The --yes row succeeds with it,
    // which shows that no question is asked there.
    std::string input;
    int exit;
    std::vector<std::string> want;  // empty: nothing removed
    // In the typed-name row the result follows the prompt on the same line, because the typed text
    // and its newline are input and do not appear in the captured output.
    std::string expect_in_out;
  } cases[] = {
      {"containers only",
       false,
       false,
       "",
       0,
       {"compose", "down", "--remove-orphans"},
       "Removed the containers and networks of tandaru-fixture.\nKept: the volumes (databases, stored files)"},
      {"volumes, typed name",
       true,
       false,
       "tandaru-fixture\n",
       0,
       {"compose", "down", "--remove-orphans", "--volumes"},
       "Type the project name (tandaru-fixture) to confirm: Removed the containers, networks and volumes of "
       "tandaru-fixture.\n"},
      {"volumes, --yes",
       true,
       true,
       "",
       0,
       {"compose", "down", "--remove-orphans", "--volumes"},
       "Confirmed by --yes.\nRemoved the containers, networks and volumes of tandaru-fixture.\n"},
      {"volumes, wrong name",
       true,
       false,
       "tandaru\n",
       1,
       {},
       "the typed name is not tandaru-fixture - nothing was removed\n"},
      {"volumes, input ends",
       true,
       false,
       "",
       1,
       {},
       "input ended at: Type the project name (tandaru-fixture) to confirm\n"},
  };
  for (const auto& c : cases) {
    Installed inst(kAllWell, c.input);
    inst.options().uninstall = true;
    inst.options().volumes = c.volumes;
    inst.options().yes = c.yes;
    EXPECT_EQ(inst.run(), c.exit) << c.name << inst.out();
    auto calls = inst.docker_calls();
    if (c.want.empty()) {
      // A refusal must come before docker is asked for anything beyond the tools check.
      EXPECT_TRUE(calls.empty()) << c.name;
    } else {
      // Exactly one call: no query precedes the removal.
      ASSERT_EQ(calls.size(), 1u) << c.name;
      EXPECT_EQ(calls[0], c.want) << c.name;
    }
    EXPECT_NE(inst.out().find(c.expect_in_out), std::string::npos) << c.name << "\n" << inst.out();
    EXPECT_TRUE(test::read_file(inst.stub.dir / ".env") == kEnv) << c.name;  // the files stay
  }
}

// Each lifecycle mode needs an installation, starts the watcher, and is
// refused next to another lifecycle option; a maintenance option wins.
TEST(Lifecycle, SelectionAndRefusals) {
  // The index has to mean the same option here and in `set` below. This is also the order in which
  // a refusal joins the names.
  const char* const names[] = {"--status", "--start", "--stop", "--logs", "--uninstall"};
  auto set = [](Options& o, int i) {
    bool* flags[] = {&o.status, &o.start, &o.stop, &o.logs, &o.uninstall};
    *flags[i] = true;
  };
  // The fixture's own operations only record their names. The real ones are put in so that the
  // missing .env is met by the mode itself.
  const StepOps real = default_step_ops();
  for (int i = 0; i < 5; ++i) {
    InstallerFixture f;
    set(f.s().options, i);
    f.s().options.dir = f.dir.path();
    f.s().ops.show_status = real.show_status;
    f.s().ops.start_stack = real.start_stack;
    f.s().ops.stop_stack = real.stop_stack;
    f.s().ops.show_logs = real.show_logs;
    f.s().ops.uninstall = real.uninstall;
    EXPECT_EQ(execute(f.s(), true), 1) << names[i];
    EXPECT_EQ(f.out.str(), "no existing installation found in " + f.dir.path() +
                               " (.env missing) - run a full build first, or point --dir at the download folder\n")
        << names[i];
    // The watcher already runs when a mode finds no installation, whereas a refused combination
    // ends before it is started and leaves the count at 0.
    EXPECT_EQ(f.watchers, 1) << names[i];
    EXPECT_TRUE(f.runner->commands.empty()) << names[i];

    // Starting after i tries each of the ten pairs once, in the order the message uses.
    for (int j = i + 1; j < 5; ++j) {
      InstallerFixture g;
      set(g.s().options, i);
      set(g.s().options, j);
      EXPECT_EQ(execute(g.s(), true), 1);
      EXPECT_EQ(g.out.str(),
                fmt::format("{} and {} cannot be combined - run them one at a time\n", names[i], names[j]));
      EXPECT_TRUE(g.calls.empty());
      EXPECT_EQ(g.watchers, 0);
    }

    InstallerFixture m;
    set(m.s().options, i);
    // The lifecycle flag is passed over here, not refused: update_image is the only operation
    // recorded and the exit code is 0.
    m.s().options.update_image = true;
    EXPECT_EQ(execute(m.s(), true), 0);
    EXPECT_EQ(m.calls, std::vector<std::string>{"update_image"});
  }
  // More than two options are all named in one message, not just the first pair.
  InstallerFixture all;
  for (int i = 0; i < 5; ++i) set(all.s().options, i);
  EXPECT_EQ(execute(all.s(), true), 1);
  EXPECT_EQ(all.out.str(),
            "--status and --start and --stop and --logs and --uninstall cannot be combined - run them one at a time\n");
}

}  // namespace
}  // namespace tandaru::installer
