/*
 * Checks which steps a full install plans and what a build prints, runs and returns. The plan and
 * build tests take a session from InstallerFixture, whose operations record their names in `calls`
 * and whose runner records commands instead of running them. Setup comes first and its operations
 * may change the session; the install list is built after that, so a replaced configure_features
 * decides how long the second phase is. Durations come from the fixture's clock and grow only
 * where a test advances it.
 */
#include "installer/modes/full_install.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "installer/installer.hpp"
#include "unit/installer/fixture.hpp"

namespace tandaru::installer {
namespace {

using namespace std::chrono_literals;
using testing::InstallerFixture;

// A build must print this text first, character for character. Its ranges span the plans tested
// below: 3.4 GB of images with external services, 4.6 GB with everything local.
const char* kHeader =
    "Storage: at least 7-8 GB of free disk space is recommended depending on configuration (docker images 3.4-4.6 GB, "
    "volumes, and the downloaded code).\n"
    "Time: a full install is estimated at 10-21 min depending on configuration; re-runs are much faster (finished "
    "steps are skipped).\n";

// Keeps the plan's order, so front() and back() of the result stand for the first and the last
// step.
std::vector<std::string> names(const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.name);
  return out;
}

// The port is taken from .env, then from .env.example, and is otherwise 8100. The range is that
// port and the nine after it, so 7000 gives 7000-7009.
TEST(StepPlan, SetupStepsNameThePortRangeFromEnvFiles) {
  InstallerFixture f;
  auto steps = setup_steps(f.s());
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps[0].name, "Check prerequisites (docker, harbor login)");
  EXPECT_EQ(steps[5].name, "Reserve ports 8100-8109 (Windows)");
  EXPECT_TRUE(steps[0].check);
  // A step may come without a check, so code that runs steps has to test for one before calling
  // it.
  EXPECT_FALSE(steps[1].check);
  EXPECT_EQ(steps[2].estimate, 0s);

  struct Case {
    std::string env;
    std::string example;
    const char* want;
  } cases[] = {
      {"", "TD_PORT_NGINX=9100\n", "Reserve ports 9100-9109 (Windows)"},
      {"TD_PORT_NGINX=7000\n", "TD_PORT_NGINX=9100\n", "Reserve ports 7000-7009 (Windows)"},
      {"TD_PORT_NGINX=\n", "TD_PORT_NGINX=9100\n", "Reserve ports 9100-9109 (Windows)"},
      {"TD_PORT_NGINX=abc\n", "", "Reserve ports 8100-8109 (Windows)"},
      {"TD_PORT_NGINX=0\n", "", "Reserve ports 8100-8109 (Windows)"},
  };
  // A new fixture per row keeps one row's files out of the next. An empty string means that the
  // file is not written, which is not the same as a file with an empty value: `TD_PORT_NGINX=` in
  // .env falls through to the 9100 of .env.example. The rows with `abc` and `0` have no example
  // file, so they end at 8100.
  for (const auto& c : cases) {
    InstallerFixture g;
    if (!c.env.empty()) test::write_file(g.dir / ".env", c.env);
    if (!c.example.empty()) test::write_file(g.dir / ".env.example", c.example);
    EXPECT_EQ(setup_steps(g.s())[5].name, c.want);
  }
}

// The counts can be traced through the rows. A missing .env and a stored feature value give 19;
// without the copy and the apply step it is 17. With the first five flags set, Start postgres and
// Setup Keycloak go and Setup pgvector comes in: 17 - 2 + 1 = 16. The last row gets Setup Keycloak
// back through the sixth flag and the apply step through its feature value, which makes 18.
TEST(StepPlan, InstallStepsFollowTheModes) {
  struct Case {
    // The rows fill this by position, so reordering the members of ModeFlags would change what a
    // row means without a compile error.
    ModeFlags modes;
    bool env_exists;
    bool features;
    size_t count;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  } cases[] = {
      {{},
       false,
       true,
       19,
       {"Copy .env.example to .env", "Start postgres", "Start nginx, keycloak, tools", "Setup Keycloak"},
       {"Setup pgvector (external database)"}},
      {{}, true, false, 17, {"Start postgres"}, {"Copy .env.example to .env", "Apply features to .env"}},
      {{true, true, true, true, true, false},
       true,
       false,
       16,
       {"Setup pgvector (external database)", "Start nginx, tools"},
       {"Start postgres", "Setup Keycloak"}},
      {{true, true, true, true, true, true}, true, true, 18, {"Setup Keycloak", "Apply features to .env"}, {}},
  };
  for (const auto& c : cases) {
    InstallerFixture f;
    f.s().modes = c.modes;
    if (c.env_exists) test::write_file(f.dir / ".env", "A=1\n");
    if (c.features) f.s().set_feature_env("PUBLIC_SCHEME", "https");
    auto steps = install_steps(f.s());
    auto n = names(steps);
    EXPECT_EQ(steps.size(), c.count);
    // Names are compared whole: "Start nginx, tools" and "Start nginx, keycloak, tools" count as
    // different steps.
    for (const auto& h : c.has) EXPECT_NE(std::find(n.begin(), n.end(), h), n.end()) << h;
    for (const auto& l : c.lacks) EXPECT_EQ(std::find(n.begin(), n.end(), l), n.end()) << l;
    EXPECT_EQ(n.front(), "Stop old stack (same name, different folder)");
    EXPECT_EQ(n.back(), "Summary");
  }
  // A fully local first install: 19 steps estimated at 1155 s.
  InstallerFixture f;
  f.s().set_feature_env("K", "v");
  auto steps = install_steps(f.s());
  // The initial value sets the type of the running sum. Nanoseconds accept estimates in coarser
  // units without loss. The result, 1155 s, is the 19 min 15 sec printed by the fully local build
  // below.
  auto total = std::accumulate(steps.begin(), steps.end(), std::chrono::nanoseconds(0),
                               [](auto acc, const Step& s) { return acc + s.estimate; });
  EXPECT_EQ(total, 1155s);
}

// With an .env, no feature values and five external services this is the 16-step plan. The 16 min
// 25 sec are added up from its estimates, while the total at the end is measured: only pull_image
// moves the clock, by 125 s, hence 2 min 5 sec.
TEST(BuildTandaru, RunsBothPhasesWithPlanLinesAndTotal) {
  InstallerFixture f;
  test::write_file(f.dir / ".env", "A=1\n");
  // Runs during setup. An install list built before this point would still count 17 steps and
  // start postgres.
  f.s().ops.configure_features = [&](Session& s) -> Status {
    // The setup answers shape the install plan.
    s.modes.storage_external = true;
    s.modes.database_external = true;
    s.modes.keycloak_external = true;
    s.modes.smtp_external = true;
    s.modes.redis_external = true;
    return {};
  };
  f.s().ops.pull_image = [&](Session&) -> Status {
    f.clock.advance(125s);
    return {};
  };
  Status st = run_build_tandaru(f.s());
  ASSERT_TRUE(st) << st.error().message();
  // One watcher serves the whole build, not one per phase.
  EXPECT_EQ(f.watchers, 1);
  std::string out = f.out.str();
  std::string want_start = std::string(kHeader) + "Working folder: " + f.dir.path() +
                           " (pass --dir <folder> to override)\n"
                           "Setup: 6 steps - the answers here shape the install steps.\n"
                           "[1/6] Check prerequisites (docker, harbor login) (est. ~15 sec)\n";
  EXPECT_EQ(out.substr(0, want_start.size()), want_start);
  // The expected text runs across the border of the two phases, so anything printed between the
  // last setup step and the install plan fails here.
  EXPECT_NE(out.find("[6/6] Reserve ports 8100-8109 (Windows) (est. ~10 sec)\n    done in 0 sec\n"
                     "Install: 16 steps for this configuration, estimated ~16 min 25 sec (depends on internet speed; "
                     "SKIPs make it shorter).\n"
                     "Storage: this configuration pulls ~3.4 GB of docker images (excluded external services are not "
                     "pulled) - ~7 GB free disk recommended.\n"
                     "[1/16] Stop old stack"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[11/16] Start nginx, tools (est. ~1 min)\n"), std::string::npos) << out;
  // Other steps go through session operations and show up in `calls`; of this plan, only the start
  // of nginx and tools reaches the runner.
  ASSERT_EQ(f.runner->commands.size(), 1u);
  EXPECT_EQ(f.runner->commands[0].program, "docker");
  EXPECT_EQ(f.runner->commands[0].cwd, f.dir.path());
  EXPECT_EQ(f.runner->commands[0].args,
            (std::vector<std::string>{"compose", "up", "-d", "--force-recreate", "nginx", "tools"}));
  EXPECT_NE(out.find("[16/16] Summary\n\nTotal build time: 2 min 5 sec\n"), std::string::npos) << out;
  // 31 is the length of this text with both newlines, so the check also proves that nothing
  // follows the total.
  EXPECT_EQ(out.substr(out.size() - 31), "\nTotal build time: 2 min 5 sec\n");
  EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "start_postgres"), 0);
}

// No .env exists and setup stores a feature value, so both optional steps join the plan and it has
// 19.
TEST(BuildTandaru, FullyLocalPlanReportsAllImages) {
  InstallerFixture f;
  f.s().ops.configure_features = [](Session& s) -> Status {
    s.set_feature_env("PUBLIC_SCHEME", "https");
    return {};
  };
  ASSERT_TRUE(run_build_tandaru(f.s()));
  std::string out = f.out.str();
  EXPECT_NE(out.find("Install: 19 steps for this configuration, estimated ~19 min 15 sec"), std::string::npos);
  EXPECT_NE(out.find("pulls ~4.6 GB of docker images (excluded external services are not pulled) - ~8 GB free"),
            std::string::npos);
  EXPECT_NE(out.find("[1/19] Stop old stack (same name, different folder) (est. ~15 sec)\n"), std::string::npos);
}

TEST(BuildTandaru, FirstFailureStopsThePhase) {
  struct Case {
    const char* failing;
    bool in_setup;
  } cases[] = {{"download_source_code", true}, {"init_db", false}};
  for (const auto& c : cases) {
    InstallerFixture f;
    std::string failing = c.failing;
    auto fail_op = [failing](Session&) -> Status { return Error(failing + " broke"); };
    if (c.in_setup) {
      f.s().ops.download_source_code = fail_op;
    } else {
      f.s().ops.init_db = fail_op;
    }
    Status st = run_build_tandaru(f.s());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(failing + " broke\nThis command is idempotent"), std::string::npos);
    EXPECT_EQ(f.out.str().find("Total build time"), std::string::npos);
    // The install plan is printed only once setup has succeeded, so its absence has to coincide
    // with a setup failure.
    EXPECT_EQ(f.out.str().find("Install:") == std::string::npos, c.in_setup);
    // Nothing after the failing step ran.
    EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "print_build_summary"), 0);
    // The download precedes configure_features within setup: if it fails, the count stays 0, while
    // a failure in the install phase finds one call already made.
    EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "configure_features"), c.in_setup ? 0 : 1);
  }
}

// Setup asks for the domain update by returning kUpdateDomainRequested as an error. The first run
// wraps it in "menu" to show that it is still recognised under added context and does not end the
// build as a failure.
TEST(BuildTandaru, DomainUpdateRequestedInSetupRunsThatModeInstead) {
  InstallerFixture f;
  f.s().ops.configure_features = [](Session&) -> Status { return Error(kUpdateDomainRequested).wrap("menu"); };
  ASSERT_TRUE(run_build_tandaru(f.s()));
  EXPECT_EQ(f.calls.back(), "update_domain");
  EXPECT_EQ(f.out.str().find("Install:"), std::string::npos);
  // The same session runs again with a failing update_domain. Its message comes back as it is,
  // without the rerun advice that a failed step gets.
  f.s().ops.update_domain = [](Session&) -> Status { return Error("domain failed"); };
  f.s().ops.configure_features = [](Session&) -> Status { return Error(kUpdateDomainRequested); };
  Status st = run_build_tandaru(f.s());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "domain failed");
}

// The working folder is locked before the plan is shown, unless the folder
// prompt is still to replace it (the prompt locks the folder typed there).
TEST(BuildTandaru, LocksASettledWorkingFolderFirst) {
  struct Case {
    const char* name;
    bool dir_given;
    bool folder_has_other_files;
    bool locked_first;
  } cases[] = {
      {"--dir given", true, true, true},
      {"usable default folder", false, false, true},
      {"default folder the prompt will replace", false, true, false},
  };
  for (const auto& c : cases) {
    InstallerFixture f;
    f.s().dir_given = c.dir_given;
    if (c.folder_has_other_files) test::write_file(f.dir / "notes.txt", "mine");
    // Stays as it is if no lock is requested. An empty string afterwards means the lock came
    // before any output; a later lock would leave the text printed so far.
    std::string out_at_lock = "not locked";
    f.s().seams.lock_working_folder = [&f, &out_at_lock](Session&) -> Status {
      out_at_lock = f.out.str();
      return {};
    };
    ASSERT_TRUE(run_build_tandaru(f.s())) << c.name;
    EXPECT_EQ(out_at_lock, c.locked_first ? "" : "not locked") << c.name;
  }

  // A lock that cannot be had ends the run before any output or recorded operation, and its
  // message is returned unchanged.
  InstallerFixture held;
  held.s().dir_given = true;
  held.s().seams.lock_working_folder = [](Session&) -> Status { return Error("held by pid 42"); };
  Status st = run_build_tandaru(held.s());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "held by pid 42");
  EXPECT_EQ(held.out.str(), "");
  EXPECT_TRUE(held.calls.empty());
}

TEST(FullInstall, ImageSizes) {
  // 1214 MB agrees with the 1.2 GB between the two printed image totals, 4.6 and 3.4 GB. When a
  // size changes, those figures and the header need a look too.
  int sum = 0;
  for (const auto& [service, mb] : image_size_mb()) sum += mb;
  EXPECT_EQ(sum, 1214);
}

}  // namespace
}  // namespace tandaru::installer
