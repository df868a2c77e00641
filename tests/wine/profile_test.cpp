// The profile commands of the Windows build, with a profile name outside
// ASCII: the state folder lies in %USERPROFILE%, and every text crosses the
// UTF-8/UTF-16 border at the Windows calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "wine/wine_runner.hpp"

namespace tandaru::test {
namespace {

// The first test takes two profiles from adding to removal as a table of commands, each with its
// exact output. Every command is a process of its own, so what one step changes reaches the next
// only through the state folder. The second test checks that the program stops when it cannot tell
// where that folder is.
const std::string kName = "prodüksiyon-東京";

TEST(WineProfiles, AddListUseShowAndRemoveANonAsciiName) {
  WineRunner t;
  struct Step {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  // The order matters: the first profile added becomes active without being asked, so only the
  // first step reports that, and the later steps switch away from it and back before staging is
  // removed.
  const Step steps[] = {
      {{"profile", "add", kName, "https://api.example.com", "https://sso.example.com", "internal", "tandaru-cli"},
       0,
       "✅ Profile '" + kName + "' added successfully!\n🎯 '" + kName +
           "' is now the active profile (first profile added)\n"},
      {{"profile", "add", "staging", "https://api-stg.example.com", "https://sso-stg.example.com", "internal", "cli"},
       0,
       "✅ Profile 'staging' added successfully!\n"},
      {{"profile", "list"},
       0,
       "📋 Configured profiles (2):\n\n"
       "🏷️  " +
           kName +
           " (active)\n   URL: https://api.example.com\n   SSO: https://sso.example.com\n"
           "   Realm: internal\n   Client ID: tandaru-cli\n\n"
           "🏷️  staging\n   URL: https://api-stg.example.com\n   SSO: https://sso-stg.example.com\n"
           "   Realm: internal\n   Client ID: cli\n\n"},
      {{"profile", "use", "staging"}, 0, "✅ Profile 'staging' is now active!\n"},
      {{"profile", "show", kName},
       0,
       "🏷️  Profile: " + kName + "\n🔗 URL: https://api.example.com\n🔐 SSO URL: https://sso.example.com\n"},
      {{"profile", "use", kName}, 0, "✅ Profile '" + kName + "' is now active!\n"},
      {{"profile", "show"},
       0,
       "🏷️  Profile: " + kName +
           " (active)\n🔗 URL: https://api.example.com\n🔐 SSO URL: https://sso.example.com\n"},
      {{"profile", "remove", "staging"}, 0, "✅ Profile 'staging' removed successfully!\n"},
  };
  for (const auto& s : steps) {
    // Names the command in a failure message, since all steps share the same checks.
    SCOPED_TRACE(::testing::PrintToString(s.args));
    auto r = t.run(s.args);
    EXPECT_EQ(r.exit_code, s.exit_code) << r.out << r.err;
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.err, "");
  }
  // The store lies in %USERPROFILE%\.tandaru and holds the name in UTF-8.
  auto store = nlohmann::json::parse(read_file(t.state_dir() + "/profiles.json"));
  // Only the non-ASCII profile is left after the steps above.
  ASSERT_EQ(store.size(), 1u) << store.dump();
  EXPECT_EQ(store[0]["name"], kName);
  EXPECT_EQ(store[0]["active"], true);

  auto removed = t.run({"profile", "remove", kName});
  EXPECT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_EQ(removed.out, "✅ Profile '" + kName + "' removed successfully!\n");
  // Removing the last profile keeps the file, which then holds JSON null and not an empty array.
  EXPECT_EQ(read_file(t.state_dir() + "/profiles.json"), "null");
}

TEST(WineProfiles, WithoutUserProfileTheHomeFolderIsUnknown) {
  WineRunner t;
  // An empty optional erases the variable, and the runner then has it removed under Wine as well,
  // so that Wine's own value does not take its place.
  t.set_env("USERPROFILE", std::nullopt);
  auto r = t.run({"profile", "list"});
  EXPECT_EQ(r.exit_code, 1);
  // Both streams are joined, so the message may appear on either.
  EXPECT_NE((r.out + r.err).find("%userprofile% is not defined"), std::string::npos) << r.out << r.err;
  // The failed run must not have created the folder at its usual place.
  EXPECT_FALSE(std::filesystem::exists(t.state_dir()));
}

}  // namespace
}  // namespace tandaru::test
