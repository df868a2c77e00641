#include "installer/installer.hpp"

#include <gtest/gtest.h>

#include "unit/installer/fixture.hpp"

namespace tandaru::installer {
namespace {

using namespace std::chrono_literals;
using testing::InstallerFixture;

TEST(Execute, ModeSelectionCombinationsAndOutcomes) {
  struct Case {
    Options opts;
    const char* want_call;  // nullptr: none ran
    int want_exit;
    std::string want_out;
  };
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
    f.s().options.dir = f.dir.path();
    EXPECT_EQ(execute(f.s(), false), c.want_exit);
    EXPECT_EQ(f.out.str(), c.want_out);
    if (c.want_call != nullptr) {
      ASSERT_EQ(f.calls.size(), 1u);
      EXPECT_EQ(f.calls[0], c.want_call);
      EXPECT_EQ(f.watchers, 1);
    } else {
      EXPECT_TRUE(f.calls.empty());
      EXPECT_EQ(f.watchers, 0);
    }
  }
}

TEST(Execute, StoppedByUserSaysGoodbyeOnceAndOtherErrorsExitOne) {
  InstallerFixture f("", true);
  f.s().options.update_image = true;
  f.s().ops.update_image = [](Session&) -> Status { return Error(kStoppedByUser).wrap("step 1 failed"); };
  EXPECT_EQ(execute(f.s(), true), 0);
  EXPECT_TRUE(f.s().dir_given);
  const std::string goodbye =
      "\033[36m\nGoodbye! Build stopped - run the command again anytime, finished steps will be skipped.\033[0m\n";
  EXPECT_EQ(f.out.str(), goodbye);
  // A second goodbye (the watcher racing the main flow) prints nothing.
  say_goodbye(f.s());
  EXPECT_EQ(f.out.str(), goodbye);

  InstallerFixture g("", true);
  g.s().options.update_image = true;
  g.s().ops.update_image = [](Session&) -> Status { return Error("pull failed"); };
  EXPECT_EQ(execute(g.s(), false), 1);
  EXPECT_EQ(g.out.str(), "\033[31mpull failed\033[0m\n");
}

}  // namespace
}  // namespace tandaru::installer
