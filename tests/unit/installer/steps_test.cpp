/*
 * Checks how a full install is planned, run and reported, and how a single command-line mode is
 * picked. Plans are built from a session's modes, feature values and env files; run_step then
 * numbers a step, asks its check, runs it and times it. run_build_tandaru chains a setup plan and
 * an install plan, and execute turns the outcome into printed text and an exit code.
 * InstallerFixture supplies the session, a clock moved by hand, captured output and a record of
 * called operations, so session state has to be set before the plan that depends on it is built.
 */
#include "installer/steps.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "fixture.hpp"
#include "installer/installer.hpp"

namespace tandaru::installer {
namespace {

using namespace std::chrono_literals;
using testing::InstallerFixture;

// Rounding to whole seconds comes before the split into minutes: 1499 ms gives 1 sec and 1500 ms
// gives 2, while 59600 ms becomes 60 s and so prints as "1 min", not "60 sec". A zero seconds part
// is dropped, and minutes never roll over into hours, so 3601 s stays "60 min 1 sec".
TEST(FmtDuration, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0 sec"},      {15s, "15 sec"},       {1499ms, "1 sec"}, {1500ms, "2 sec"},        {59499ms, "59 sec"},
      {59600ms, "1 min"}, {90s, "1 min 30 sec"}, {600s, "10 min"},  {1155s, "19 min 15 sec"}, {3601s, "60 min 1 sec"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_duration(c.d), c.want) << c.d.count();
}

// Keeps the plan's order, which the front() and back() checks on the result rely on.
std::vector<std::string> names(const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.name);
  return out;
}

TEST(StepPlan, SetupStepsNameThePortRangeFromEnvFiles) {
  InstallerFixture f;
  // The working folder has no env files yet, so the port range falls back to its default start,
  // 8100.
  auto steps = setup_steps(f.s());
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps[0].name, "Check prerequisites (docker, harbor login)");
  EXPECT_EQ(steps[5].name, "Reserve ports 8100-8109 (Windows)");
  EXPECT_TRUE(steps[0].check);
  EXPECT_FALSE(steps[1].check);
  EXPECT_EQ(steps[2].estimate, 0s);

  // The first port is looked up in .env, then in .env.example, then taken as 8100, and the range
  // ends nine ports later: 7000 gives 7000-7009. An empty value in .env counts as unset and falls
  // through to the example, while "abc" and 0 are no usable ports and lead to the default.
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
  for (const auto& c : cases) {
    // A new fixture per row keeps one row's files out of the next; an empty string in the row
    // means the file is not created at all, unlike a file with an empty value.
    InstallerFixture g;
    if (!c.env.empty()) test::write_file(g.dir / ".env", c.env);
    if (!c.example.empty()) test::write_file(g.dir / ".env.example", c.example);
    EXPECT_EQ(setup_steps(g.s())[5].name, c.want);
  }
}

TEST(StepPlan, InstallStepsFollowTheModes) {
  // The step counts follow from the names. With .env present and no feature values, "Copy
  // .env.example to .env" and "Apply features to .env" drop out, so 19 becomes 17. The third row
  // loses "Start postgres" and "Setup Keycloak" and gains the pgvector step: 17 - 2 + 1 = 16. The
  // last row sets the sixth flag and a feature value, which bring back "Setup Keycloak" and "Apply
  // features to .env": 18.
  struct Case {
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
    // One feature value is enough to bring in the step that applies them; which key it is does not
    // matter here.
    if (c.features) f.s().set_feature_env("PUBLIC_SCHEME", "https");
    auto steps = install_steps(f.s());
    auto n = names(steps);
    EXPECT_EQ(steps.size(), c.count);
    for (const auto& h : c.has) EXPECT_NE(std::find(n.begin(), n.end(), h), n.end()) << h;
    for (const auto& l : c.lacks) EXPECT_EQ(std::find(n.begin(), n.end(), l), n.end()) << l;
    EXPECT_EQ(n.front(), "Stop old stack (same name, different folder)");
    EXPECT_EQ(n.back(), "Summary");
  }
  // A fully local first install: 19 steps estimated at 1155 s.
  InstallerFixture f;
  f.s().set_feature_env("K", "v");
  auto steps = install_steps(f.s());
  // The nanoseconds start value fixes the accumulator's type; a plain 0 would make it an int,
  // which cannot take a duration.
  auto total = std::accumulate(steps.begin(), steps.end(), std::chrono::nanoseconds(0),
                               [](auto acc, const Step& s) { return acc + s.estimate; });
  EXPECT_EQ(total, 1155s);
}

TEST(StepRunner, SkipDoneInAndFailureTexts) {
  InstallerFixture f;
  // The step body moves the fake clock itself, so the printed duration is exactly 90 s and has
  // nothing to do with the 600 s estimate.
  Step timed{"Pull Image", 600s, nullptr, [&] {
               f.clock.advance(90s);
               return Status{};
             }};
  // A zero estimate means no "(est. ...)" text and also no "done in" line, even though a whole
  // hour passes on the clock.
  Step untimed{"Update .env", 0s, nullptr, [&] {
                 f.clock.advance(3600s);
                 return Status{};
               }};
  bool ran = false;
  // A check that returns true means the work is already done: the step's line ends in SKIP and the
  // body must not run, which the ran flag proves.
  Step skipped{"Init database", 10s, [] { return Result<bool>(true); },
               [&] {
                 ran = true;
                 return Status{};
               }};
  // The position and the total are just labels for the printed line, so steps can be run here out
  // of order and without a plan.
  ASSERT_TRUE(run_step(f.s(), 13, 19, timed));
  ASSERT_TRUE(run_step(f.s(), 18, 19, untimed));
  ASSERT_TRUE(run_step(f.s(), 9, 19, skipped));
  EXPECT_FALSE(ran);
  EXPECT_EQ(f.out.str(),
            "[13/19] Pull Image (est. ~10 min)\n    done in 1 min 30 sec\n"
            "[18/19] Update .env\n"
            "[9/19] Init database (est. ~10 sec) - SKIP (already done)\n");

  // Wrapping adds the step's number, name and a hint to run again, but the error must still answer
  // to kStoppedByUser, because execute relies on that to tell a stop from a failure.
  Step fails{"Init database", 10s, nullptr, [] { return Status(Error(kStoppedByUser)); }};
  Status st = run_step(f.s(), 9, 19, fails);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "step 9 (Init database) failed: stopped by user\n"
            "This command is idempotent \u2014 run it again once the problem is fixed");
  EXPECT_TRUE(st.error().is(kStoppedByUser));

  // An error from the check itself is neither "done" nor "not done": the body stays unrun, and the
  // message says "check failed" without the hint to run again. The sentinel survives this wrapping
  // too.
  Step check_fails{"Init database", 10s, [] { return Result<bool>(Error(kUpdateDomainRequested)); },
                   [&] {
                     ran = true;
                     return Status{};
                   }};
  Status cf = run_step(f.s(), 9, 19, check_fails);
  ASSERT_FALSE(cf);
  EXPECT_EQ(cf.error().message(), "step 9 (Init database) check failed: update domain requested");
  EXPECT_TRUE(cf.error().is(kUpdateDomainRequested));
  EXPECT_FALSE(ran);
}

TEST(StepRunner, ColoursWrapNumberEstimateSkipAndDoneIn) {
  // The second argument turns colours on. Each colour is closed before the line break, and the
  // blank ahead of "(est." and the indent ahead of "done in" lie inside the coloured part, so
  // moving an escape code changes the expected bytes.
  InstallerFixture f("", true);
  Step timed{"Pull Image", 600s, nullptr, [] { return Status{}; }};
  Step skipped{"Init", 10s, [] { return Result<bool>(true); }, [] { return Status{}; }};
  ASSERT_TRUE(run_step(f.s(), 1, 2, timed));
  ASSERT_TRUE(run_step(f.s(), 2, 2, skipped));
  EXPECT_EQ(f.out.str(),
            "\033[34m[1/2]\033[0m Pull Image\033[36m (est. ~10 min)\033[0m\n\033[32m    done in 0 sec\033[0m\n"
            "\033[34m[2/2]\033[0m Init\033[36m (est. ~10 sec)\033[0m\033[32m - SKIP (already done)\033[0m\n");
}

// Printed ahead of any plan, so it gives ranges instead of figures for one configuration. The two
// ends of its image range, 3.4 and 4.6 GB, are the sizes expected below for the external and the
// fully local setup.
const char* kHeader =
    "Storage: at least 7-8 GB of free disk space is recommended depending on configuration (docker images 3.4-4.6 GB, "
    "volumes, and the downloaded code).\n"
    "Time: a full install is estimated at 10-21 min depending on configuration; re-runs are much faster (finished "
    "steps are skipped).\n";

TEST(BuildTandaru, RunsBothPhasesWithPlanLinesAndTotal) {
  InstallerFixture f;
  test::write_file(f.dir / ".env", "A=1\n");
  // This operation runs inside the setup phase, so the install plan has to be built after setup
  // has finished. Built any earlier, it would miss these modes and hold more than the 16 steps
  // expected below.
  f.s().ops.configure_features = [&](Session& s) -> Status {
    // The setup answers shape the install plan.
    s.modes.storage_external = true;
    s.modes.database_external = true;
    s.modes.keycloak_external = true;
    s.modes.smtp_external = true;
    s.modes.redis_external = true;
    return {};
  };
  // No other operation here moves the clock, so these 125 s are the whole build time: 2 min 5 sec.
  f.s().ops.pull_image = [&](Session&) -> Status {
    f.clock.advance(125s);
    return {};
  };
  Status st = run_build_tandaru(f.s());
  ASSERT_TRUE(st) << st.error().message();
  // One watcher serves both phases; it is not started again for the install phase.
  EXPECT_EQ(f.watchers, 1);
  std::string out = f.out.str();
  std::string want_start = std::string(kHeader) + "Working folder: " + f.dir.path() +
                           " (pass --dir <folder> to override)\n"
                           "Setup: 6 steps - the answers here shape the install steps.\n"
                           "[1/6] Check prerequisites (docker, harbor login) (est. ~15 sec)\n";
  EXPECT_EQ(out.substr(0, want_start.size()), want_start);
  EXPECT_NE(out.find("[6/6] Reserve ports 8100-8109 (Windows) (est. ~10 sec)\n    done in 0 sec\n"
                     "Install: 16 steps for this configuration, estimated ~16 min 25 sec (depends on internet speed; "
                     "SKIPs make it shorter).\n"
                     "Storage: this configuration pulls ~3.4 GB of docker images (excluded external services are not "
                     "pulled) - ~7 GB free disk recommended.\n"
                     "[1/16] Stop old stack"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[11/16] Start nginx, tools (est. ~1 min)\n"), std::string::npos) << out;
  // The other steps go through recorded operations, so the start of nginx and tools is the one
  // command that reaches the runner. Keycloak is external and therefore missing from the service
  // list, and the command must run in the working folder.
  ASSERT_EQ(f.runner->commands.size(), 1u);
  EXPECT_EQ(f.runner->commands[0].program, "docker");
  EXPECT_EQ(f.runner->commands[0].cwd, f.dir.path());
  EXPECT_EQ(f.runner->commands[0].args,
            (std::vector<std::string>{"compose", "up", "-d", "--force-recreate", "nginx", "tools"}));
  EXPECT_NE(out.find("[16/16] Summary\n\nTotal build time: 2 min 5 sec\n"), std::string::npos) << out;
  // The expected text is 31 characters long, so this proves that nothing is printed after the
  // total.
  EXPECT_EQ(out.substr(out.size() - 31), "\nTotal build time: 2 min 5 sec\n");
  EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "start_postgres"), 0);
}

TEST(BuildTandaru, FullyLocalPlanReportsAllImages) {
  InstallerFixture f;
  // There is no .env file, and the feature value set here adds the step that applies it, which
  // makes this the longest plan: 19 steps and 1155 s, shown as 19 min 15 sec.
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
  // One failure per phase: the download fails during setup, the database step during install.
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
    // The install plan's heading appears exactly when setup got through, so its absence has to
    // agree with in_setup.
    EXPECT_EQ(f.out.str().find("Install:") == std::string::npos, c.in_setup);
    // Nothing after the failing step ran.
    EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "print_build_summary"), 0);
    // The download comes before the feature questions, so a failed download means they were never
    // asked, while a failure in the install phase comes after they were asked once.
    EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "configure_features"), c.in_setup ? 0 : 1);
  }
}

TEST(BuildTandaru, DomainUpdateRequestedInSetupRunsThatModeInstead) {
  InstallerFixture f;
  // The request travels as an error and is wrapped twice, here by "menu" and again by the step
  // runner. It must still be recognised and turned into a run of update_domain instead of a failed
  // build.
  f.s().ops.configure_features = [](Session&) -> Status { return Error(kUpdateDomainRequested).wrap("menu"); };
  ASSERT_TRUE(run_build_tandaru(f.s()));
  EXPECT_EQ(f.calls.back(), "update_domain");
  EXPECT_EQ(f.out.str().find("Install:"), std::string::npos);
  // The second run shows that update_domain's own result becomes the result of the build, with no
  // step text around it.
  f.s().ops.update_domain = [](Session&) -> Status { return Error("domain failed"); };
  f.s().ops.configure_features = [](Session&) -> Status { return Error(kUpdateDomainRequested); };
  Status st = run_build_tandaru(f.s());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "domain failed");
}

TEST(Execute, ModeSelectionCombinationsAndOutcomes) {
  struct Case {
    Options opts;
    const char* want_call;  // nullptr: none ran
    int want_exit;
    std::string want_out;
  };
  // The arguments stand in the order db, domain, image, keycloak; the rows below depend on it.
  auto with = [](bool db, bool domain, bool image, bool kc) {
    Options o;
    o.update_db = db;
    o.update_domain = domain;
    o.update_image = image;
    o.update_keycloak = kc;
    return o;
  };
  Case cases[] = {
      {with(true, false, true, false), nullptr, 1,
       "--update-db and --update-image cannot be combined - run them one at a time\n"},
      {with(true, true, false, true), nullptr, 1,
       "--update-db and --update-domain and --update-keycloak cannot be combined - run them one at a time\n"},
      {with(true, false, false, false), "update_db", 0, ""},
      {with(false, true, false, false), "update_domain", 0, ""},
      {with(false, false, true, false), "update_image", 0, ""},
      {with(false, false, false, true), "update_keycloak", 0, ""},
  };
  for (const auto& c : cases) {
    InstallerFixture f;
    f.s().options = c.opts;
    // Assigning the row's options above also replaced the folder, so it is set again.
    f.s().options.dir = f.dir.path();
    EXPECT_EQ(execute(f.s(), false), c.want_exit);
    EXPECT_EQ(f.out.str(), c.want_out);
    if (c.want_call != nullptr) {
      ASSERT_EQ(f.calls.size(), 1u);
      EXPECT_EQ(f.calls[0], c.want_call);
      EXPECT_EQ(f.watchers, 1);
    } else {
      // A refused combination must stop before any work: no mode runs and no watcher starts.
      EXPECT_TRUE(f.calls.empty());
      EXPECT_EQ(f.watchers, 0);
    }
  }
}

TEST(Execute, StoppedByUserSaysGoodbyeOnceAndOtherErrorsExitOne) {
  InstallerFixture f("", true);
  f.s().options.update_image = true;
  // A stop by the user is no failure: the exit code is 0 and the wrapping text "step 1 failed" is
  // not printed, just the goodbye.
  f.s().ops.update_image = [](Session&) -> Status { return Error(kStoppedByUser).wrap("step 1 failed"); };
  EXPECT_EQ(execute(f.s(), true), 0);
  EXPECT_TRUE(f.s().dir_given);
  const std::string goodbye =
      "\033[36m\nGoodbye! Build stopped - run the command again anytime, finished steps will be skipped.\033[0m\n";
  EXPECT_EQ(f.out.str(), goodbye);
  // A second goodbye (the watcher racing the main flow) prints nothing.
  say_goodbye(f.s());
  EXPECT_EQ(f.out.str(), goodbye);

  // A second fixture gives a session that has not said goodbye yet and an empty output to compare.
  InstallerFixture g("", true);
  g.s().options.update_image = true;
  g.s().ops.update_image = [](Session&) -> Status { return Error("pull failed"); };
  EXPECT_EQ(execute(g.s(), false), 1);
  EXPECT_EQ(g.out.str(), "\033[31mpull failed\033[0m\n");
}

}  // namespace
}  // namespace tandaru::installer
