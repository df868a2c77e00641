/*
 * Checks the option table of the build command and how its values become installer::Options. It
 * walks the registered flags by position, then sets some values as a command line would leave them
 * and reads them back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/commands.hpp"

namespace tandaru::cli {
namespace {

TEST(BuildTandaruOptions, RegisteredInTableOrderWithDefaultsAndReadBack) {
  auto made = make_build_tandaru_command();
  Command& cmd = *made;
  const auto& flags = cmd.flags();
  // The count and the positions are fixed, so adding, removing or moving an option means adjusting
  // the numbers here.
  ASSERT_EQ(flags.size(), 60u);
  EXPECT_EQ(flags[0].name, "harbor-user");
  EXPECT_EQ(flags[0].help, "Username for docker login registry.tandaru.id");
  EXPECT_EQ(flags[2].name, "dir");
  EXPECT_EQ(flags[2].value, ".");
  EXPECT_EQ(flags[3].name, "storage");
  EXPECT_EQ(flags[49].name, "update-keycloak");
  EXPECT_EQ(flags[49].type, FlagType::kBool);
  // The options of an installed platform's life come after the maintenance ones.
  std::vector<std::string> after;
  for (size_t i = 50; i < flags.size(); ++i) after.push_back(flags[i].name);
  EXPECT_EQ(after, (std::vector<std::string>{"status", "start", "stop", "logs", "service", "follow", "uninstall",
                                             "volumes", "yes", "output"}));
  for (const auto& f : flags) {
    EXPECT_EQ(f.shorthand, 0) << f.name;
    // Only dir has a default of its own; the other flags start as "false" when boolean and empty
    // otherwise.
    if (f.name != "dir") {
      EXPECT_EQ(f.value, f.type == FlagType::kBool ? "false" : "") << f.name;
    }
  }

  // Flag values are text, even for booleans: "true" must come back as the bool true, and the
  // untouched update_db as false.
  cmd.find_flag("storage")->value = "EXTERNAL";
  cmd.find_flag("db-port")->value = "6543";
  cmd.find_flag("update-image")->value = "true";
  installer::Options o = read_installer_options(cmd);
  EXPECT_EQ(o.storage, "EXTERNAL");
  EXPECT_EQ(o.db_port, "6543");
  EXPECT_TRUE(o.update_image);
  EXPECT_FALSE(o.update_db);
  EXPECT_EQ(o.dir, ".");
}

}  // namespace
}  // namespace tandaru::cli
