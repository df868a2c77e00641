#include "installer/installer.hpp"

#include <gtest/gtest.h>

#include "installer/modes/step_table.hpp"
#include "unit/installer/fake_console.hpp"
#include "unit/installer/fixture.hpp"

namespace tandaru::installer {
namespace {

using namespace std::chrono_literals;
using testing::InstallerFixture;

// Two or more update options are refused before anything starts: exit status 1, no operation
// called, no watcher. A single option runs exactly its own operation. The message names only the
// options that were set, so db, domain and keycloak together give three names joined by "and",
// without --update-image.
TEST(Execute, ModeSelectionCombinationsAndOutcomes) {
  struct Case {
    Options opts;
    const char* want_call;  // nullptr: none ran
    int want_exit;
    std::string want_out;
  };
  // The arguments stand in the order db, domain, image, keycloak, so with(true, false, true,
  // false) asks for the database and the image update.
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
  // A fresh fixture per case keeps calls, output and the watcher count of one case out of the
  // next.
  for (const auto& c : cases) {
    InstallerFixture f;
    f.s().options = c.opts;
    f.s().options.dir = f.dir.path();
    EXPECT_EQ(execute(f.s(), false), c.want_exit);
    EXPECT_EQ(f.out.str(), c.want_out);
    if (c.want_call != nullptr) {
      // ASSERT, not EXPECT: calls[0] on an empty list would be undefined, so the test has to stop
      // here when nothing ran.
      ASSERT_EQ(f.calls.size(), 1u);
      EXPECT_EQ(f.calls[0], c.want_call);
    } else {
      EXPECT_TRUE(f.calls.empty());
      EXPECT_EQ(f.watchers, 0);
    }
  }
}

// The stop is recognised by the error's kind even after wrap() put a step message around it, so
// "step 1 failed" must not show up in the output and the exit status is 0. Any difference in the
// text fails, since the whole output is compared, colour codes included.
TEST(Execute, StoppedByUserSaysGoodbyeOnceAndOtherErrorsExitOne) {
  InstallerFixture f("", true);
  f.s().options.update_image = true;
  f.s().ops.update_image = [](Session&) -> Status { return Error(kStoppedByUser).wrap("step 1 failed"); };
  EXPECT_EQ(execute(f.s(), true), 0);
  // The second argument of execute() has to arrive in the session as dir_given.
  EXPECT_TRUE(f.s().dir_given);
  const std::string goodbye =
      "\033[36m\nGoodbye! Build stopped - run the command again anytime, finished steps will be skipped.\033[0m\n";
  EXPECT_EQ(f.out.str(), goodbye);
  // A second goodbye (the watcher racing the main flow) prints nothing.
  say_goodbye(f.s());
  EXPECT_EQ(f.out.str(), goodbye);

  // An error of no special kind is printed in red with exit status 1 and without the goodbye line.
  InstallerFixture g("", true);
  g.s().options.update_image = true;
  g.s().ops.update_image = [](Session&) -> Status { return Error("pull failed"); };
  EXPECT_EQ(execute(g.s(), false), 1);
  EXPECT_EQ(g.out.str(), "\033[31mpull failed\033[0m\n");
}

// Input that is no terminal running out at a question fails the run with
// the question named: a script that forgot an answer must not pass for
// success. On a console, ending input is the user's way to stop.
TEST(Execute, InputThatEndsAtAPromptFailsUnlessItIsATerminal) {
  // Asks one question and passes the failure on with a step context. The piped run below expects
  // only "input ended at: Harbor username", so the context must not reach the user for this error.
  auto ask = [](Session& s) -> Status {
    auto answer = s.term.prompt_input("Harbor username");
    if (!answer) return answer.error().context("step 1 (Check prerequisites) failed");
    return {};
  };
  InstallerFixture piped("", true);
  piped.s().options.update_image = true;
  piped.s().ops.update_image = ask;
  EXPECT_EQ(execute(piped.s(), true), 1);
  // The error follows the prompt on the same line, because no answer and therefore no line feed
  // was ever typed.
  EXPECT_EQ(piped.out.str(), "Harbor username: \033[31minput ended at: Harbor username\033[0m\n");

  InstallerFixture tty("", true);
  // The terminal has to be replaced before the session, which is built on *tty.terminal. The
  // operations are read from the old session while the new one is constructed; the assignment
  // destroys the old one only afterwards.
  tty.terminal = std::make_unique<Terminal>(tty.out, tty.in, true, std::make_shared<testing::FakeConsole>());
  tty.session = std::make_unique<Session>(tty.ctx, *tty.terminal, tty.s().ops);
  // Options, operations and seams are set only now, on the new session; set on the old one, the
  // options and seams would have been lost with it.
  tty.s().options.update_image = true;
  tty.s().ops.update_image = ask;
  // The new session received just the context, the terminal and the operations, so the seam is set
  // again. An empty function keeps a watcher from starting during the test.
  tty.s().seams.start_interrupt_watcher = [](Session&) {};
  EXPECT_EQ(execute(tty.s(), true), 0);
  EXPECT_NE(tty.out.str().find("Goodbye! Build stopped"), std::string::npos) << tty.out.str();
}

TEST(Execute, ATildeInDirIsTheHomeFolder) {
  InstallerFixture f;
  // HOME is set in the context's environment, not in the test process, so the expansion has to
  // read it from there.
  f.ctx.env.set("HOME", f.dir.path());
  f.s().options.update_image = true;
  f.s().options.dir = "~/code";
  // Filled inside the operation, which shows that the folder is already expanded when a mode
  // starts: with HOME at the temporary folder, "~/code" becomes its subfolder code.
  std::string seen;
  f.s().ops.update_image = [&seen](Session& s) -> Status {
    seen = s.workdir();
    return {};
  };
  EXPECT_EQ(execute(f.s(), true), 0);
  EXPECT_EQ(seen, f.dir / "code");

  // Without HOME there is nothing to put in place of the tilde. The run ends with status 1 before
  // an operation is called, rather than using a folder literally named "~".
  InstallerFixture g;
  g.ctx.env.unset("HOME");
  g.s().options.update_image = true;
  g.s().options.dir = "~";
  EXPECT_EQ(execute(g.s(), true), 1);
  EXPECT_EQ(g.out.str(), "cannot expand ~ in ~: the home folder is unknown (HOME is not set)\n");
  EXPECT_TRUE(g.calls.empty());
}

// Each mode starts the watcher first, once: the maintenance modes through
// their common start, the full install before its plan, and the domain
// update chosen in the full install's menu finds it running.
TEST(Execute, EveryModeStartsTheWatcherOnceBeforeAnythingElse) {
  const StepOps real = default_step_ops();
  struct Case {
    const char* name;
    std::function<void(InstallerFixture&)> setup;
  } cases[] = {
      {"--update-db",
       [&](InstallerFixture& f) {
         f.s().options.update_db = true;
         f.s().ops.update_db = real.update_db;
       }},
      {"--update-domain",
       [&](InstallerFixture& f) {
         f.s().options.update_domain = true;
         f.s().ops.update_domain = real.update_domain;
       }},
      {"--update-image",
       [&](InstallerFixture& f) {
         f.s().options.update_image = true;
         f.s().ops.update_image = real.update_image;
       }},
      {"--update-keycloak",
       [&](InstallerFixture& f) {
         f.s().options.update_keycloak = true;
         f.s().ops.update_keycloak = real.update_keycloak;
       }},
      {"full install, then the domain update from its menu",
       [&](InstallerFixture& f) {
         // This error kind is how the menu hands over to the domain update. The real update_domain
         // then runs in a session whose watcher is already running and must not start a second
         // one.
         f.s().ops.configure_features = [](Session&) -> Status { return Error(kUpdateDomainRequested); };
         f.s().ops.update_domain = real.update_domain;
       }},
  };
  for (const auto& c : cases) {
    InstallerFixture f;
    c.setup(f);
    // A start value that is not empty tells a watcher that never ran from one that ran before any
    // output.
    std::string out_before_watcher = "unset";
    // Replacing the seam also removes the fixture's own, so the count has to be kept here.
    f.s().seams.start_interrupt_watcher = [&f, &out_before_watcher](Session&) {
      ++f.watchers;
      out_before_watcher = f.out.str();
    };
    // No .env: every maintenance mode ends at its common start.
    EXPECT_EQ(execute(f.s(), true), 1) << c.name;
    EXPECT_EQ(f.watchers, 1) << c.name;
    EXPECT_EQ(out_before_watcher, "") << c.name;
    EXPECT_NE(f.out.str().find("no existing installation found in "), std::string::npos) << c.name << f.out.str();
  }
}

// A line break in a value written to .env would start a new entry there: the password
// "pw\nSECRET=x" would add a line SECRET=x. Carriage return and NUL are refused with the same
// message. Only options that the chosen mode writes are checked, so a broken value elsewhere does
// not stop the run.
TEST(Execute, LineBreaksInOptionValuesTheModeWritesStopBeforeAnything) {
  struct Case {
    const char* name;
    std::function<void(Options&)> set;
    std::string want_out;  // empty: the mode runs
  } cases[] = {
      {"full install, database password", [](Options& o) { o.db_password = "pw\nSECRET=x"; },
       "value of --db-password contains a line break\n"},
      {"full install, CR in the S3 endpoint", [](Options& o) { o.s3_endpoint = "s3.example.test\r"; },
       "value of --s3-endpoint contains a line break\n"},
      {"full install, NUL in a secret", [](Options& o) { o.jwt_secret = std::string("a\0b", 3); },
       "value of --jwt-secret contains a line break\n"},
      {"full install, first in option order",
       [](Options& o) {
         // The later option is set first on purpose: the message must follow the fixed option
         // order and not the order of assignment.
         o.gateway_shared_secret = "a\nb";
         o.smtp_host = "a\nb";
       },
       "value of --smtp-host contains a line break\n"},
      {"full install, the registry login stays out of .env", [](Options& o) { o.harbor_password = "a\nb"; }, ""},
      {"full install, domain options are not its own", [](Options& o) { o.domain = "a\nb"; }, ""},
      {"domain update, its domain",
       [](Options& o) {
         o.update_domain = true;
         o.minio_domain = "m\n";
       },
       "value of --minio-domain contains a line break\n"},
      {"schema update writes no option value",
       [](Options& o) {
         o.update_db = true;
         o.db_password = "a\nb";
       },
       ""},
      {"the combination message comes first",
       [](Options& o) {
         o.update_db = true;
         o.update_domain = true;
         o.domain = "a\nb";
       },
       "--update-db and --update-domain cannot be combined - run them one at a time\n"},
  };
  for (const auto& c : cases) {
    InstallerFixture f;
    c.set(f.s().options);
    const int status = execute(f.s(), true);
    // An empty text marks the cases where the value is none of the mode's concern, so the run has
    // to succeed and call at least one operation.
    if (c.want_out.empty()) {
      EXPECT_EQ(status, 0) << c.name << f.out.str();
      EXPECT_FALSE(f.calls.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(status, 1) << c.name;
    EXPECT_EQ(f.out.str(), c.want_out) << c.name;
    // The refusal comes before the first side effect: no operation, no watcher and no entry in
    // locked.
    EXPECT_TRUE(f.calls.empty()) << c.name;
    EXPECT_EQ(f.watchers, 0) << c.name;
    EXPECT_TRUE(f.locked.empty()) << c.name;
  }
}

// The new platform owner's password exists only in this run: every way out
// that the summary did not reach shows it once, before the error or the
// goodbye line, which stay as they are.
TEST(Execute, AnUnshownOwnerPasswordIsPrintedOnTheWayOut) {
  // The full text including the email, as it must appear when the summary was not reached.
  const std::string owner_line = "New platform owner owner@example.test created, password: 0wner-pw (shown once)\n";
  const std::string goodbye =
      "\nGoodbye! Build stopped - run the command again anytime, finished steps will be skipped.\n";
  struct Case {
    const char* name;
    RunOp start_all;
    bool summary_shows;
    int want_exit;
    // Only the end of the output is compared, since a full install prints its plan and steps
    // first.
    std::string want_tail;
  } cases[] = {
      {"Start All fails", [](Session&) -> Status { return Error("compose up failed"); }, false, 1,
       owner_line +
           "step 17 (Start All) failed: compose up failed\nThis command is idempotent \u2014 run it again once the "
           "problem is fixed\n"},
      {"stopped by the user", [](Session&) -> Status { return Error(kStoppedByUser); }, false, 0,
       "[17/18] Start All (est. ~2 min)\n" + owner_line + goodbye},
      {"the summary showed it", [](Session&) -> Status { return {}; }, true, 0, "Total build time: 0 sec\n"},
  };
  for (const auto& c : cases) {
    InstallerFixture f;
    // Stands in for the step that creates the owner. It leaves the email and password in
    // platform_owner, the session state that the summary and the way out of execute() both read.
    f.s().ops.setup_keycloak = [](Session& s) -> Status {
      s.platform_owner->set_email("owner@example.test");
      s.platform_owner->set_password("0wner-pw");
      return {};
    };
    f.s().ops.start_all = c.start_all;
    f.s().ops.print_build_summary = [](Session& s) -> Status {
      // show() hands the values to the callback, and showing them here has to count as shown: in
      // the last case the output ends with the build time and execute() does not print the
      // password again.
      s.platform_owner->show([&s](const std::string& email, const std::string& password) {
        s.term.write("Platform Owner  : " + email + "/" + password + "\n");
      });
      return {};
    };
    EXPECT_EQ(execute(f.s(), true), c.want_exit) << c.name;
    const std::string out = f.out.str();
    // Without this check a shorter output would make the subtraction below wrap around, and substr
    // would throw instead of reporting the case.
    ASSERT_GE(out.size(), c.want_tail.size()) << c.name << out;
    EXPECT_EQ(out.substr(out.size() - c.want_tail.size()), c.want_tail) << c.name << out;
    size_t shown = 0;
    // Counts the password over the whole output, because the comparison of the tail would miss a
    // copy printed earlier.
    for (size_t p = out.find("0wner-pw"); p != std::string::npos; p = out.find("0wner-pw", p + 1)) ++shown;
    EXPECT_EQ(shown, 1u) << c.name << out;
  }
}

}  // namespace
}  // namespace tandaru::installer
