/*
 * Runs single steps through run_step on a fake clock and compares the exact progress text and
 * error messages. A step holds a name, an estimate, an optional done check and an action; the
 * check comes first and decides whether the action runs. Output piles up in the fixture's stream,
 * so expected text follows call order.
 */
#include "installer/core/steps.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "installer/installer.hpp"
#include "unit/installer/fixture.hpp"

namespace tandaru::installer {
namespace {

using namespace std::chrono_literals;
using testing::InstallerFixture;

// The duration is rounded to the nearest second before it is split: 59600ms becomes 60 seconds and
// so 1 min, while 59499ms stays 59 sec. Minutes are the largest unit, so 3601s is 60 min 1 sec.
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

TEST(StepRunner, SkipDoneInAndFailureTexts) {
  InstallerFixture f;
  Step timed{"Pull Image", 600s, nullptr, [&] {
               f.clock.advance(90s);
               return Status{};
             }};
  // A zero estimate drops both the estimate and the done-in line, although this action moves the
  // clock by an hour.
  Step untimed{"Update .env", 0s, nullptr, [&] {
                 f.clock.advance(3600s);
                 return Status{};
               }};
  bool ran = false;
  Step skipped{"Init database", 10s, [] { return Result<bool>(true); },
               [&] {
                 ran = true;
                 return Status{};
               }};
  ASSERT_TRUE(run_step(f.s(), 13, 19, timed));
  ASSERT_TRUE(run_step(f.s(), 18, 19, untimed));
  ASSERT_TRUE(run_step(f.s(), 9, 19, skipped));
  EXPECT_FALSE(ran);
  EXPECT_EQ(f.out.str(),
            "[13/19] Pull Image (est. ~10 min)\n    done in 1 min 30 sec\n"
            "[18/19] Update .env\n"
            "[9/19] Init database (est. ~10 sec) - SKIP (already done)\n");

  // The wrapped error gains the step number and name but must still match kStoppedByUser, so a
  // stop can be told from other failures.
  Step fails{"Init database", 10s, nullptr, [] { return Status(Error(kStoppedByUser)); }};
  Status st = run_step(f.s(), 9, 19, fails);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "step 9 (Init database) failed: stopped by user\n"
            "This command is idempotent \u2014 run it again once the problem is fixed");
  EXPECT_TRUE(st.error().is(kStoppedByUser));

  // A failing check ends the step before its action, and its message carries no hint to run the
  // command again.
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
  InstallerFixture f("", true);
  Step timed{"Pull Image", 600s, nullptr, [] { return Status{}; }};
  Step skipped{"Init", 10s, [] { return Result<bool>(true); }, [] { return Status{}; }};
  ASSERT_TRUE(run_step(f.s(), 1, 2, timed));
  ASSERT_TRUE(run_step(f.s(), 2, 2, skipped));
  EXPECT_EQ(f.out.str(),
            "\033[34m[1/2]\033[0m Pull Image\033[36m (est. ~10 min)\033[0m\n\033[32m    done in 0 sec\033[0m\n"
            "\033[34m[2/2]\033[0m Init\033[36m (est. ~10 sec)\033[0m\033[32m - SKIP (already done)\033[0m\n");
}

}  // namespace
}  // namespace tandaru::installer
