/*
 * Tests the modes that update an existing installation: schema, images, Keycloak and, for the
 * common start only, the domain. A mode starts the watcher, locks the folder and requires an .env,
 * then works through numbered steps by way of the session's operations and the recording runner.
 * MaintenanceFixture lets the code refresh find matching digests, so it ends without a download.
 * Tests replace single operations to move the clock, change values or fail, then compare output,
 * calls and commands, where order counts as much as content.
 */
#include "installer/modes/maintenance.hpp"

#include <gtest/gtest.h>

#include "installer/modes/domain_update.hpp"
#include "installer/stack/keycloak.hpp"
#include "support/fake_http_server.hpp"
#include "unit/installer/fixture.hpp"

namespace tandaru::installer {
namespace {

using namespace std::chrono_literals;
using testing::InstallerFixture;

// An installation whose recorded code digest is the one the distribution
// site lists, so the code refresh of a mode has nothing to do.
struct MaintenanceFixture : InstallerFixture {
  // Has to be running while a mode does, since the refresh fetches the checksum list from it over
  // HTTP.
  test::FakeHttpServer site;
  explicit MaintenanceFixture(const std::string& env, const std::string& input = "") : InstallerFixture(input) {
    // 64 characters is the length of a SHA-256 digest in hex. The value is free as long as the
    // served and the recorded digest are equal; different ones would make the refresh act.
    const std::string digest(64, 'a');
    site.answer("GET", "/brisel-cli/template/code/checksums.txt", 200, digest + "  code.zip\n", "text/plain");
    ctx.settings = Settings(Env(), {{"dist_url", site.url()}}, {});
    test::write_file(dir / ".code.sha256", digest + "\n");
    test::write_file(dir / ".env", env);
  }
  // A mode with a refresh step prints this between the step's own line and its "done in" line.
  std::string refresh_lines() const {
    return "Checking " + site.url() +
           "/brisel-cli/template/code/checksums.txt for code updates...\n"
           "Code is already up to date - nothing to refresh.\n";
  }
  // The output from the step-count line on (the kept configuration that
  // comes before it is the feature selection's).
  std::string from(const std::string& first_line) const {
    const std::string text = out.str();
    const size_t at = text.find(first_line);
    // Returning the whole text when the line is missing makes a failed comparison show everything;
    // substr at npos would throw.
    return at == std::string::npos ? text : text.substr(at);
  }
  // Puts the program in front of its arguments, so a command compares as one flat list. The folder
  // check in the loop is part of the contract: compose finds its project through the working
  // directory, so a command run elsewhere would miss this installation.
  std::vector<std::vector<std::string>> commands() const {
    std::vector<std::vector<std::string>> argvs;
    for (const auto& c : runner->commands) {
      std::vector<std::string> argv{c.program};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      argvs.push_back(argv);
      EXPECT_EQ(c.cwd, dir.path());
    }
    return argvs;
  }
};

TEST(Maintenance, EveryModeNeedsAnExistingEnv) {
  const RunOp modes[] = {run_update_db, run_update_image, run_update_keycloak, run_update_domain};
  for (const auto& mode : modes) {
    InstallerFixture f;
    // An example file alone does not make an installation; only .env does.
    test::write_file(f.dir / ".env.example", "NGINX_DOMAIN=tandaru.localhost\n");
    // The lock receives the path as given, with sub/.. in it, while the error message names the
    // resolved folder.
    f.s().options.dir = f.dir / "sub/..";
    Status st = mode(f.s());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "no existing installation found in " + f.dir.path() +
                                        " (.env missing) - run a full build first, or point --dir at the "
                                        "download folder");
    // Watcher and lock come before the .env test, so both have happened although the mode fails.
    // The error is returned to the caller and not printed.
    EXPECT_EQ(f.watchers, 1);
    EXPECT_EQ(f.locked, std::vector<std::string>{f.dir / "sub/.."});
    EXPECT_TRUE(f.calls.empty());
    EXPECT_TRUE(f.runner->commands.empty());
    EXPECT_EQ(f.out.str(), "");
  }
}

TEST(Maintenance, UpdateDbRecreatesTenantOnlyWhenTheVersionChanged) {
  for (bool changes : {false, true}) {
    MaintenanceFixture f("NGINX_DOMAIN=tandaru.localhost\nTANDARU_VERSION=2025.07.1.2\n");
    f.s().ops.load_public_sql = [&f](Session&) -> Status {
      f.calls.emplace_back("load_public_sql");
      // 65 s reads as 1 min 5 sec twice, for step 2 and for the mode as a whole, because nothing
      // else moves the clock.
      f.clock.advance(65s);
      return {};
    };
    // A replacement has to record itself or it would be missing from `calls`. Writing 2025.07.1.3
    // over 2025.07.1.2 in .env is the change the mode reacts to; the other round returns without
    // writing, so the version stays equal.
    f.s().ops.set_tandaru_version = [&f, changes](Session& s) -> Status {
      f.calls.emplace_back("set_tandaru_version");
      if (!changes) return {};
      return update_env_values(s, {"TANDARU_VERSION"}, {{"TANDARU_VERSION", "2025.07.1.3"}});
    };
    ASSERT_TRUE(run_update_db(f.s())) << f.out.str();
    // The third step has neither an estimate nor a "done in" line, and a changed version adds one
    // line to it.
    EXPECT_EQ(f.from("Update public schema"),
              "Update public schema: 3 steps.\n"
              "[1/3] Download SQL updates (migrations, config/*.sql, scripts, .env.example) (est. ~30 sec)\n" +
                  f.refresh_lines() +
                  "    done in 0 sec\n"
                  "[2/3] Generate & load public schema (est. ~1 min)\n"
                  "    done in 1 min 5 sec\n"
                  "[3/3] Set TANDARU_VERSION from migrations\n" +
                  (changes ? "TANDARU_VERSION changed to 2025.07.1.3 - recreating tenant so it reports the new "
                             "version.\n"
                           : "") +
                  "Public schema updated in 1 min 5 sec.\n");
    // The calls are the same in both rounds: the version is set each time, and only its effect on
    // .env decides about the recreation.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"check_tools", "load_public_sql", "tandaru_version_current",
                                                 "set_tandaru_version"}));
    // tenant is the only service named, and an unchanged version leads to no command at all.
    std::vector<std::vector<std::string>> want;
    if (changes) want.push_back({"docker", "compose", "up", "-d", "tenant"});
    EXPECT_EQ(f.commands(), want);
  }
}

// This mode has no code refresh and prints nothing ahead of its step count, so the output can be
// compared from the first character.
TEST(Maintenance, UpdateImageRunsItsThreeStepsAndStopsAtAFailure) {
  const std::string env = "NGINX_DOMAIN=tandaru.localhost\nTD_PORT_NGINX=8100\n";
  {
    MaintenanceFixture f(env);
    ASSERT_TRUE(run_update_image(f.s())) << f.out.str();
    EXPECT_EQ(f.out.str(),
              "Update images: 3 steps.\n"
              "[1/3] Check prerequisites (docker, harbor login) (est. ~15 sec)\n    done in 0 sec\n"
              "[2/3] Pull Image (est. ~10 min)\n    done in 0 sec\n"
              "[3/3] Recreate containers (est. ~2 min)\n    done in 0 sec\n"
              "Images updated in 0 sec.\n");
    // check_tools is absent, since the first step covers docker here. prereqs_done is that step's
    // check; it does not report the step as finished, so setup_prereqs follows.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"prereqs_done", "setup_prereqs", "pull_image", "start_all"}));
    EXPECT_EQ(test::read_file(f.dir / ".env"), env);
  }
  {
    MaintenanceFixture f(env);
    // This replacement does not record itself, which is why the list below ends with
    // setup_prereqs. The missing start_all shows that containers are not recreated after a failed
    // pull.
    f.s().ops.pull_image = [](Session&) -> Status { return Error("registry unreachable"); };
    Status st = run_update_image(f.s());
    ASSERT_FALSE(st);
    // The message gives the step's number and title, then the cause, then the advice to run the
    // command again.
    EXPECT_EQ(st.error().message(),
              "step 2 (Pull Image) failed: registry unreachable\nThis command is idempotent \u2014 run it again "
              "once the problem is fixed");
    EXPECT_EQ(f.calls, (std::vector<std::string>{"prereqs_done", "setup_prereqs"}));
    EXPECT_EQ(f.out.str().find("Images updated"), std::string::npos);
  }
}

// The "unchanged" case below repeats these five values; altering one here without the other would
// turn it into a restart.
constexpr const char* kRealmEnv =
    "KEYCLOAK_REALM=tandaru\nKEYCLOAK_CLIENT=onprem\nKEYCLOAK_CLIENT_SECRET=s1\n"
    "INTEGRATION_AUTH_CLIENT_ID=integration\nINTEGRATION_AUTH_CLIENT_SECRET=s2\n";

TEST(Maintenance, UpdateKeycloakRestartsOnlyOnChangedRealmValues) {
  struct Case {
    const char* name;
    // Sorted by key, which is not the order of the message: it names KEYCLOAK_CLIENT_SECRET before
    // INTEGRATION_AUTH_CLIENT_SECRET.
    std::map<std::string, std::string> details;  // what the setup script reported
    std::string owner_password;
    std::string tail;
    bool restarts;
  } cases[] = {
      {"unchanged",
       {{"KEYCLOAK_REALM", "tandaru"},
        {"KEYCLOAK_CLIENT", "onprem"},
        {"KEYCLOAK_CLIENT_SECRET", "s1"},
        {"INTEGRATION_AUTH_CLIENT_ID", "integration"},
        {"INTEGRATION_AUTH_CLIENT_SECRET", "s2"}},
       "",
       "Realm values in .env are unchanged - the running containers are left as they are.\n",
       false},
      {"two secrets changed, a new owner",
       {{"KEYCLOAK_REALM", "tandaru"},
        {"KEYCLOAK_CLIENT", "onprem"},
        {"KEYCLOAK_CLIENT_SECRET", "s1-new"},
        {"INTEGRATION_AUTH_CLIENT_ID", "integration"},
        {"INTEGRATION_AUTH_CLIENT_SECRET", "s2-new"}},
       "Owner-pw-1",
       "Changed in .env: KEYCLOAK_CLIENT_SECRET, INTEGRATION_AUTH_CLIENT_SECRET - recreating the containers so they "
       "pick them up.\n"
       "New platform owner owner@example.test created, password: Owner-pw-1 (shown once)\n",
       true},
  };
  for (const auto& c : cases) {
    MaintenanceFixture f(std::string("NGINX_DOMAIN=tandaru.localhost\n") + kRealmEnv);
    // platform_owner must be set by the time this operation runs. An empty password goes with no
    // new owner, and the output then has no password line.
    f.s().ops.setup_keycloak = [&f, &c](Session& s) -> Status {
      f.calls.emplace_back("setup_keycloak");
      s.platform_owner->set_email("owner@example.test");
      s.platform_owner->set_password(c.owner_password);
      return {};
    };
    // Fills keycloak_details and leaves .env alone, so the decision to restart has to come from
    // comparing these values with those .env holds.
    f.s().ops.update_env_keycloak = [&f, &c](Session& s) -> Status {
      f.calls.emplace_back("update_env_keycloak");
      s.keycloak_details = c.details;
      return {};
    };
    ASSERT_TRUE(run_update_keycloak(f.s())) << c.name << f.out.str();
    EXPECT_EQ(f.from("Update Keycloak"),
              "Update Keycloak: 4 steps.\n"
              "[1/4] Download script updates (scripts/, migrations/, config/*.sql, .env.example) (est. ~30 sec)\n" +
                  f.refresh_lines() +
                  "    done in 0 sec\n"
                  "[2/4] Start keycloak, tools (est. ~30 sec)\n    done in 0 sec\n"
                  "[3/4] Setup Keycloak (est. ~2 min)\n    done in 0 sec\n"
                  "[4/4] Update .env\n" +
                  c.tail + "Keycloak updated in 0 sec.\n")
        << c.name;
    std::vector<std::string> want{"check_tools", "setup_keycloak", "update_env_keycloak"};
    if (c.restarts) want.emplace_back("start_all");
    EXPECT_EQ(f.calls, want) << c.name;
    // keycloak and tools are started in both cases, ahead of the setup step. The later recreation
    // goes through start_all and therefore appears in `calls`, not here.
    EXPECT_EQ(f.commands(),
              (std::vector<std::vector<std::string>>{{"docker", "compose", "up", "-d", "keycloak", "tools"}}));
  }
}

TEST(Maintenance, UpdateKeycloakAsksAnExternalServersAdminLoginForThisRunOnly) {
  // KEYCLOAK_URL points outside the stack; the flag and URL are set here as
  // the feature selection sets them from .env.
  const std::string env =
      "NGINX_DOMAIN=tandaru.localhost\nKEYCLOAK_URL=https://sso.example.test\n" + std::string(kRealmEnv);
  // The empty first line accepts the default user name, admin; the second line is the password.
  MaintenanceFixture f(env, "\nAdm1n-pw\n");
  f.s().modes.keycloak_external = true;
  f.s().options.keycloak_url = "https://sso.example.test";
  std::string seen_user;
  std::string seen_password;
  // The login is read inside the operation because it has to be in the session's options before
  // Keycloak is set up.
  f.s().ops.setup_keycloak = [&](Session& s) -> Status {
    seen_user = s.options.keycloak_admin_user;
    seen_password = s.options.keycloak_admin_password;
    return {};
  };
  f.s().ops.update_env_keycloak = [](Session& s) -> Status {
    // "x" differs from each value in kRealmEnv, so this run takes the recreate path. start_all is
    // only recorded, which leaves a single command in the runner.
    for (const auto& key : realm_keys()) s.keycloak_details[key] = "x";
    return {};
  };
  ASSERT_TRUE(run_update_keycloak(f.s())) << f.out.str();
  EXPECT_NE(f.out.str().find("External Keycloak (https://sso.example.test) - admin credentials are missing from .env, "
                             "setup-keycloak.sh needs them to log in.\n"
                             "Keycloak admin username (enter for admin): Keycloak admin password: \n"
                             "Update Keycloak: 4 steps.\n"),
            std::string::npos)
      << f.out.str();
  EXPECT_EQ(seen_user, "admin");
  EXPECT_EQ(seen_password, "Adm1n-pw");
  EXPECT_NE(f.out.str().find("[2/4] Start tools (est. ~30 sec)\n"), std::string::npos) << f.out.str();
  // An external keycloak is not started, so the command names tools alone and the step's title
  // changes with it.
  EXPECT_EQ(f.commands(), (std::vector<std::vector<std::string>>{{"docker", "compose", "up", "-d", "tools"}}));
  // The login lasts for this run: .env stays as it was, and the check below shows that the
  // password is not echoed.
  EXPECT_EQ(test::read_file(f.dir / ".env"), env);
  EXPECT_EQ(f.out.str().find("Adm1n-pw"), std::string::npos);
}

// The schema and Keycloak updates need docker: it is checked after the
// common start, before the info line and outside the step list, which keeps
// its count; a failed check ends the mode with the check's message, before
// any prompt or step.
TEST(Maintenance, SchemaAndKeycloakUpdatesCheckDockerBeforeTheirSteps) {
  // Ends with a newline, so the KEYCLOAK_URL appended further down starts a line of its own.
  const std::string env = std::string("NGINX_DOMAIN=tandaru.localhost\n") + kRealmEnv;
  struct Case {
    const char* name;
    RunOp mode;
    const char* info;
  } cases[] = {{"--update-db", run_update_db, "Update public schema: 3 steps.\n"},
               {"--update-keycloak", run_update_keycloak, "Update Keycloak: 4 steps.\n"}};
  for (const auto& c : cases) {
    {
      MaintenanceFixture f(env);
      // Records itself so that its place in `calls` can be tested; an empty output at this moment
      // proves that the check precedes the step count.
      f.s().ops.check_tools = [&f](Session&) -> Status {
        f.calls.emplace_back("check_tools");
        // Nothing of the mode has been said yet.
        EXPECT_EQ(f.out.str(), "");
        return {};
      };
      ASSERT_TRUE(c.mode(f.s())) << c.name << f.out.str();
      ASSERT_FALSE(f.calls.empty());
      EXPECT_EQ(f.calls.front(), "check_tools") << c.name;
      EXPECT_NE(f.out.str().find(c.info), std::string::npos) << c.name << f.out.str();
    }
    {
      // An external Keycloak without its admin login would be asked for it:
      // not before docker is known to work.
      MaintenanceFixture f(env + "KEYCLOAK_URL=https://sso.example.test\n", "admin\npw\n");
      // Two input lines are ready for the login prompts, so a prompt that came too early would be
      // answered and leave its text in the output.
      f.s().ops.check_tools = [](Session&) -> Status {
        return Error("docker is not installed or not in PATH - install Docker Desktop from https://example.test/");
      };
      Status st = c.mode(f.s());
      ASSERT_FALSE(st) << c.name;
      // The check is not a numbered step, so its message comes back without "step N failed" or the
      // rerun advice.
      EXPECT_EQ(st.error().message(),
                "docker is not installed or not in PATH - install Docker Desktop from https://example.test/");
      EXPECT_EQ(f.out.str(), "") << c.name;
      // The failing check does not record itself, so an empty list means that no other recorded
      // operation ran.
      EXPECT_TRUE(f.calls.empty()) << c.name;
      EXPECT_TRUE(f.runner->commands.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace tandaru::installer
