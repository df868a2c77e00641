// The profile commands as a user drives them, with a temporary HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

namespace tandaru::test {
namespace {

// Drives the real tool one command per run and checks exit code, output and the files left in the
// state folder. A ToolRunner is created for each test, or for each case where cases must not
// affect one another, so profiles carry over between runs of the same runner through
// profiles.json. The order of commands within a test therefore matters: adds come first, and later
// expectations build on what earlier commands saved. A Step pairs one command line with its exact
// stdout, and run_steps plays a list of them against one runner. Tests about tokens, links,
// permissions or broken files prepare the state folder by hand.
struct Step {
  std::vector<std::string> args;
  int exit_code;
  std::string out;
};

// Mismatches use EXPECT, so the remaining steps still run after a failure. Since steps share saved
// state, one early mismatch can cause several later ones. Stderr is not compared here; it is only
// printed when the exit code differs.
void run_steps(ToolRunner& t, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    auto r = t.run(s.args);
    std::string cmd;
    for (const auto& a : s.args) cmd += a + " ";
    EXPECT_EQ(r.exit_code, s.exit_code) << cmd << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, s.out) << cmd;
  }
}

// The position of each value matters: index 2 is the name, then URL, SSO URL, realm and client ID
// up to index 6. The empty-value test overwrites them by index.
const std::vector<std::string> kAddProd = {
    "profile", "add", "prod", "https://api.example.com", "https://sso.example.com", "internal", "tandaru-cli"};
// Differs from prod in name and both URLs but shares realm and client ID.
const std::vector<std::string> kAddStaging = {
    "profile",  "add",        "staging", "https://api-stg.example.com", "https://sso-stg.example.com",
    "internal", "tandaru-cli"};

// One continuous life cycle. The first profile added becomes active and the second does not; a
// duplicate add fails and the list after it still shows two. Switching to staging and then
// deleting it makes prod active again, which the next "show" proves. Along the way ls, switch, rm
// and delete are exercised as other spellings of list, use and remove, and list ignores its extra
// argument.
TEST(ProfileCommands, AddListShowUseAndRemove) {
  ToolRunner t;
  run_steps(t,
            {
                {{"profile", "ls"},
                 0,
                 "📝 No profiles configured yet.\n"
                 "💡 Add a profile with: tandaru profile add <name> <url> <sso-url> <realm> <client-id>\n"},
                {{"profile", "show"},
                 1,
                 "❌ no active profile found\n💡 Set a profile as active with: tandaru profile use <name>\n"},
                {kAddProd, 0,
                 "✅ Profile 'prod' added successfully!\n🎯 'prod' is now the active profile (first profile added)\n"},
                {kAddStaging, 0, "✅ Profile 'staging' added successfully!\n"},
                {kAddStaging, 1, "❌ Failed to add profile: profile 'staging' already exists\n"},
                {{"profile", "list", "extra"},
                 0,
                 "📋 Configured profiles (2):\n\n"
                 "🏷️  prod (active)\n   URL: https://api.example.com\n   SSO: https://sso.example.com\n"
                 "   Realm: internal\n   Client ID: tandaru-cli\n\n"
                 "🏷️  staging\n   URL: https://api-stg.example.com\n   SSO: https://sso-stg.example.com\n"
                 "   Realm: internal\n   Client ID: tandaru-cli\n\n"},
                {{"profile", "show"},
                 0,
                 "🏷️  Profile: prod (active)\n🔗 URL: https://api.example.com\n🔐 SSO URL: "
                 "https://sso.example.com\n"},
                {{"profile", "show", "staging"},
                 0,
                 "🏷️  Profile: staging\n🔗 URL: https://api-stg.example.com\n🔐 SSO URL: "
                 "https://sso-stg.example.com\n"},
                {{"profile", "show", "nosuch"}, 1, "❌ profile 'nosuch' not found\n"},
                {{"profile", "use", "nosuch"}, 1, "❌ Failed to set active profile: profile 'nosuch' not found\n"},
                {{"profile", "switch", "staging"}, 0, "✅ Profile 'staging' is now active!\n"},
                {{"profile", "show", "prod"},
                 0,
                 "🏷️  Profile: prod\n🔗 URL: https://api.example.com\n🔐 SSO URL: https://sso.example.com\n"},
                {{"profile", "rm", "nosuch"}, 1, "❌ Profile 'nosuch' not found\n"},
                {{"profile", "delete", "staging"}, 0, "✅ Profile 'staging' removed successfully!\n"},
                {{"profile", "show"},
                 0,
                 "🏷️  Profile: prod (active)\n🔗 URL: https://api.example.com\n🔐 SSO URL: "
                 "https://sso.example.com\n"},
                {{"profile", "remove", "prod"}, 0, "✅ Profile 'prod' removed successfully!\n"},
            });
  // Removing the last profile keeps the file and leaves a JSON null in it, not an empty array.
  EXPECT_EQ(read_file(t.state_dir() + "/profiles.json"), "null");
  // Both modes let other users read, but only the owner write.
  EXPECT_EQ(file_mode(t.state_dir() + "/profiles.json"), 0644);
  EXPECT_EQ(file_mode(t.state_dir()), 0755);
}

// With JSON output, stdout carries a document or nothing, and error text moves to stderr. In text
// mode the same "no active profile" message appears on stdout.
TEST(ProfileCommands, ListAndShowAsJson) {
  ToolRunner t;
  auto empty = t.run({"profile", "list", "-o", "json"});
  EXPECT_EQ(empty.exit_code, 0);
  // Both sides are parsed before comparing, so key order and spacing do not matter. No profiles
  // gives an empty array here, although the stored file may hold null.
  EXPECT_EQ(nlohmann::json::parse(empty.out), nlohmann::json::parse(R"({"profiles":[]})"));
  auto no_active = t.run({"profile", "show", "--output=json"});
  EXPECT_EQ(no_active.exit_code, 1);
  EXPECT_EQ(no_active.out, "");
  EXPECT_EQ(no_active.err, "❌ no active profile found\n💡 Set a profile as active with: tandaru profile use <name>\n");

  // ASSERT, because every case below depends on both profiles being present, with prod active as
  // the first one added.
  ASSERT_EQ(t.run(kAddProd).exit_code, 0);
  ASSERT_EQ(t.run(kAddStaging).exit_code, 0);
  const auto prod = nlohmann::json::parse(R"({"name":"prod","url":"https://api.example.com",
      "sso_url":"https://sso.example.com","realm":"internal","client_id":"tandaru-cli","active":true})");
  const auto staging = nlohmann::json::parse(R"({"name":"staging","url":"https://api-stg.example.com",
      "sso_url":"https://sso-stg.example.com","realm":"internal","client_id":"tandaru-cli","active":false})");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    nlohmann::json doc;  // null: nothing on stdout
  };
  // The cases cover the separate, joined and long spellings of the output flag. The nested braces
  // build an object whose "profiles" member is an array, in the order the profiles were added. An
  // unknown format such as xml fails like an unknown profile does: exit code 1 and an empty
  // stdout.
  const Case cases[] = {
      {{"profile", "list", "-o", "json"}, 0, {{"profiles", {prod, staging}}}},
      {{"profile", "ls", "-ojson"}, 0, {{"profiles", {prod, staging}}}},
      {{"profile", "show", "-o", "json"}, 0, prod},
      {{"profile", "show", "staging", "--output", "json"}, 0, staging},
      {{"profile", "show", "nosuch", "-o", "json"}, 1, nullptr},
      {{"profile", "show", "-o", "xml"}, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = t.run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    if (c.doc.is_null()) {
      EXPECT_EQ(r.out, "");
      // Only the presence of an error text is required; its wording is left open.
      EXPECT_NE(r.err, "");
    } else {
      EXPECT_EQ(nlohmann::json::parse(r.out), c.doc);
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(ProfileCommands, AddRefusesEmptyAndUnsafeValuesAndWritesNothing) {
  ToolRunner t;
  const char* messages[] = {"❌ Profile name cannot be empty", "❌ URL cannot be empty", "❌ SSO URL cannot be empty",
                            "❌ Realm cannot be empty", "❌ Client ID cannot be empty"};
  // Messages follow argument order: i = 0 blanks args[2], the name, and i = 4 blanks args[6], the
  // client ID.
  for (size_t i = 0; i < 5; ++i) {
    // A fresh copy each round keeps exactly one value blank at a time.
    auto args = kAddProd;
    args[2 + i] = "";
    run_steps(t, {{args, 1, std::string(messages[i]) + "\n"}});
  }
  // The placeholder "u" is no absolute URL, yet the name error is what gets reported, so the name
  // is checked first. The messages for control characters and for overlong names leave the name
  // out, so an escape sequence is not echoed to the terminal. 129 bytes is one over the limit.
  run_steps(t, {
                   {{"profile", "add", "../x", "u", "s", "r", "c"},
                    1,
                    "❌ invalid profile name '../x': path separators are not allowed\n"},
                   {{"profile", "add", "..", "u", "s", "r", "c"},
                    1,
                    "❌ invalid profile name '..': \".\" and \"..\" are not allowed\n"},
                   {{"profile", "add", "a\x1b[2Jb", "u", "s", "r", "c"},
                    1,
                    "❌ invalid profile name: control characters are not allowed\n"},
                   {{"profile", "add", " ", "u", "s", "r", "c"}, 1, "❌ invalid profile name ' ': the name is blank\n"},
                   {{"profile", "add", std::string(129, 'n'), "u", "s", "r", "c"},
                    1,
                    "❌ invalid profile name: longer than 128 bytes\n"},
               });
  // Starts with the closing quote because each expected prefix below stops right after the quoted
  // value.
  const std::string want_absolute = "': use an absolute http:// or https:// URL\n";
  for (auto [url, sso, want] : {std::tuple{"api.example.com", "https://sso", "❌ Invalid URL 'api.example.com"},
                                std::tuple{"https://api", "ftp://sso", "❌ Invalid SSO URL 'ftp://sso"},
                                std::tuple{"https://", "https://sso", "❌ Invalid URL 'https://"},
                                std::tuple{"http:///path", "https://sso", "❌ Invalid URL 'http:///path"},
                                std::tuple{"https://api", "https://sso x", "❌ Invalid SSO URL 'https://sso x"}}) {
    run_steps(t, {{{"profile", "add", "p", url, sso, "r", "c"}, 1, want + want_absolute}});
  }
  // Not even an empty file may appear after a refused add. The check is repeated below for a wrong
  // argument count.
  EXPECT_FALSE(std::filesystem::exists(t.state_dir() + "/profiles.json"));
  auto r = t.run({"profile", "add", "a", "b", "c"});
  EXPECT_EQ(r.exit_code, 1);
  // A wrong argument count is reported on stderr, unlike the refused values above, whose messages
  // go to stdout.
  EXPECT_NE(r.err.find("accepts 5 arg(s), received 3"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(t.state_dir() + "/profiles.json"));
}

TEST(ProfileCommands, EditChangesOnlyGivenValues) {
  ToolRunner t;
  ASSERT_EQ(t.run(kAddProd).exit_code, 0);
  // Expected both when no flag is given and when a flag has an empty value: an empty value counts
  // as not given, and the command still exits with 0.
  const std::string unchanged =
      "⚠️  No changes specified. Use --url, --sso-url, --realm, or --client-id to update.\n"
      "💡 Current values for 'prod':\n"
      "   URL: https://api.example.com\n   SSO URL: https://sso.example.com\n"
      "   Realm: internal\n   Client ID: tandaru-cli\n";
  // The unknown profile is reported even though "x" is not a valid URL, so the lookup comes before
  // the URL check. The last step changes two values at once and shows that the URL and client ID
  // stay as they were, with the rejected SSO URL leaving no trace.
  run_steps(
      t,
      {
          {{"profile", "edit", "prod"}, 0, unchanged},
          {{"profile", "edit", "prod", "--url", ""}, 0, unchanged},
          {{"profile", "edit", "nosuch", "--url", "x"}, 1, "❌ Profile 'nosuch' not found\n"},
          {{"profile", "edit", "prod", "--sso-url", "sso.example.com"},
           1,
           "❌ Invalid SSO URL 'sso.example.com': use an absolute http:// or https:// URL\n"},
          {{"profile", "edit", "prod", "--sso-url", "https://sso2", "--realm=myrealm"},
           0,
           "✅ Profile 'prod' updated successfully!\n"
           "   URL: https://api.example.com\n   SSO URL: https://sso2\n   Realm: myrealm\n   Client ID: tandaru-cli\n"},
      });
}

TEST(ProfileCommands, UnreadableFileIsReportedAndLeftAlone) {
  ToolRunner t;
  std::filesystem::create_directories(t.state_dir());
  write_file(t.state_dir() + "/profiles.json", "{oops");
  // One command that only reads and one that would write; both must stop at the parse error.
  for (const auto& args : std::vector<std::vector<std::string>>{{"profile", "list"}, kAddProd}) {
    auto r = t.run(args);
    EXPECT_EQ(r.exit_code, 1);
    // rfind with position 0 matches only at the start, so this is a prefix check. The parser's own
    // detail after the colon is not fixed.
    EXPECT_EQ(r.out.rfind(args[1] == "list" ? "❌ Failed to list profiles: failed to parse profiles: "
                                            : "❌ Failed to add profile: failed to parse profiles: ",
                          0),
              0u)
        << r.out;
  }
  // The add must not replace a file it could not understand, or the user would lose whatever was
  // in it.
  EXPECT_EQ(read_file(t.state_dir() + "/profiles.json"), "{oops");
}

TEST(ProfileCommands, FailedWriteKeepsThePreviousFile) {
  // Changing owner and switching user both need root, while root itself is not held back by the
  // folder's permission bits. That is why the tool must run as someone else.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  ToolRunner t;
  ASSERT_EQ(t.run(kAddProd).exit_code, 0);
  const std::string before = read_file(t.state_dir() + "/profiles.json");
  // The state folder belongs to nobody but is read-only for it, so the new
  // file cannot be created beside the old one.
  ASSERT_EQ(::chmod(t.home().c_str(), 0755), 0);
  ASSERT_EQ(::chown(t.state_dir().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(t.state_dir().c_str(), 0555), 0);
  // setpriv switches user and group and drops the supplementary groups, so no leftover group
  // membership grants access. The tool's path ends the setpriv options; what is appended next are
  // the tool's own arguments.
  std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups", TANDARU_BIN};
  args.insert(args.end(), kAddStaging.begin(), kAddStaging.end());
  auto r = t.run_program("setpriv", args);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("❌ Failed to add profile: failed to write profiles file: ", 0), 0u) << r.out << r.err;
  // The comparison covers the whole content, so a truncated or partly written file would fail too.
  EXPECT_EQ(read_file(t.state_dir() + "/profiles.json"), before);
  ASSERT_EQ(::chmod(t.state_dir().c_str(), 0755), 0);
}

// Token files are found by profile name, as tokens/<name>.json. Removal leaves the file in place,
// so a later add under the same name has to deal with it.
TEST(ProfileCommands, RemovingAProfileKeepsItsTokenFile) {
  ToolRunner t;
  ASSERT_EQ(t.run(kAddProd).exit_code, 0);
  std::filesystem::create_directories(t.state_dir() + "/tokens");
  write_file(t.state_dir() + "/tokens/prod.json", "{}");
  ASSERT_EQ(t.run({"profile", "remove", "prod"}).exit_code, 0);
  EXPECT_TRUE(std::filesystem::exists(t.state_dir() + "/tokens/prod.json"));
}

TEST(ProfileCommands, TrailingSlashIsKeptButWarnedAbout) {
  ToolRunner t;
  // Shared tail of both warnings, beginning with the quote that closes the "/" printed before it.
  const std::string warning =
      "\", so requests go to paths with \"//\" that the server may not find; remove the "
      "trailing \"/\" if they fail\n";
  // On add, the warnings come between the success line and the active-profile line. On edit, only
  // the value being changed is warned about: the URL still ends with a slash, but just the SSO URL
  // is mentioned.
  run_steps(t, {
                   {{"profile", "add", "prod", "https://api.example.com/", "https://sso.example.com/", "r", "c"},
                    0,
                    "✅ Profile 'prod' added successfully!\n"
                    "⚠️  The URL ends with \"/" +
                        warning + "⚠️  The SSO URL ends with \"/" + warning +
                        "🎯 'prod' is now the active profile (first profile added)\n"},
                   {{"profile", "edit", "prod", "--sso-url", "https://sso2.example.com/"},
                    0,
                    "✅ Profile 'prod' updated successfully!\n"
                    "   URL: https://api.example.com/\n   SSO URL: https://sso2.example.com/\n"
                    "   Realm: r\n   Client ID: c\n"
                    "⚠️  The SSO URL ends with \"/" +
                        warning},
               });
}

// A stored session belongs to one combination of URL, SSO URL, realm and client ID. Changing any
// of the four deletes the token file and says so; passing the values already stored does not.
TEST(ProfileCommands, ChangingAConnectionClearsItsStoredSession) {
  const std::string cleared = "🔑 Cleared the stored session of profile 'prod' (its connection changed).\n";
  struct Case {
    std::vector<std::string> args;  // run after prod was added and signed in
    bool token_kept;
  } cases[] = {
      {{"profile", "edit", "prod", "--url", "https://api-new.example.com"}, false},
      {{"profile", "edit", "prod", "--sso-url", "https://sso-new.example.com"}, false},
      {{"profile", "edit", "prod", "--realm", "other"}, false},
      {{"profile", "edit", "prod", "--client-id", "other-cli"}, false},
      {{"profile", "edit", "prod", "--realm", "internal", "--url", "https://api.example.com"}, true},  // same values
      {{"profile", "remove", "prod"}, true},
  };
  // Each case gets its own runner, so an earlier edit cannot change the values the next one starts
  // from.
  for (const auto& c : cases) {
    ToolRunner t;
    ASSERT_EQ(t.run(kAddProd).exit_code, 0);
    std::filesystem::create_directories(t.state_dir() + "/tokens");
    write_file(t.state_dir() + "/tokens/prod.json", R"({"access_token":"A","token_type":"Bearer"})");
    auto r = t.run(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args[2] << c.args[3];
    EXPECT_EQ(std::filesystem::exists(t.state_dir() + "/tokens/prod.json"), c.token_kept) << c.args[2] << c.args[3];
    // The notice must be the last output exactly when the token file is gone, and absent when it
    // is kept.
    EXPECT_EQ(r.out.ends_with(cleared), !c.token_kept) << r.out;
  }

  // A profile added again under a name whose session is still on disk
  // starts signed out: the old tokens belong to another server.
  ToolRunner t;
  ASSERT_EQ(t.run(kAddProd).exit_code, 0);
  std::filesystem::create_directories(t.state_dir() + "/tokens");
  write_file(t.state_dir() + "/tokens/prod.json", R"({"access_token":"A","token_type":"Bearer"})");
  // Confirms that the planted token counts as signed in. Without this, the "Not logged in" result
  // at the end would prove nothing.
  ASSERT_EQ(t.run({"auth", "status"}).exit_code, 0);
  ASSERT_EQ(t.run({"profile", "remove", "prod"}).exit_code, 0);
  auto again = t.run(kAddStaging);
  EXPECT_EQ(again.out.find("🔑"), std::string::npos) << again.out;  // another name: nothing to clear
  auto readd = t.run({"profile", "add", "prod", "https://other.example.com", "https://sso-other.example.com",
                      "internal", "tandaru-cli"});
  EXPECT_EQ(readd.exit_code, 0);
  // There is no active-profile line because staging, added while no profile was left, already took
  // that place.
  EXPECT_EQ(readd.out, "✅ Profile 'prod' added successfully!\n" + cleared);
  EXPECT_FALSE(std::filesystem::exists(t.state_dir() + "/tokens/prod.json"));
  // The name is given explicitly because staging is the active profile now.
  auto status = t.run({"auth", "status", "prod"});
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_EQ(status.out, "❌ Not logged in to profile 'prod' - run 'tandaru login prod' first\n");
}

TEST(ProfileCommands, ALinkedProfilesFileStaysALink) {
  ToolRunner t;
  TempDir dotfiles;
  std::filesystem::create_directories(t.state_dir());
  write_file(dotfiles / "profiles.json", "null");
  // The tool's usual path is now a link to a file in another folder, as in a setup that keeps its
  // configuration elsewhere.
  std::filesystem::create_symlink(dotfiles / "profiles.json", t.state_dir() + "/profiles.json");
  ASSERT_EQ(t.run(kAddProd).exit_code, 0);
  ASSERT_EQ(t.run(kAddStaging).exit_code, 0);
  // Renaming a new file over the link's own path would replace the link with a regular file. The
  // write has to land on the link's target instead.
  EXPECT_TRUE(std::filesystem::is_symlink(t.state_dir() + "/profiles.json"));
  EXPECT_NE(read_file(dotfiles / "profiles.json").find("\"name\": \"staging\""), std::string::npos);
}

// Each add reads the whole list and writes it back, so overlapping runs without coordination would
// overwrite one another's entries. Separate processes are started from threads to make them
// overlap.
TEST(ProfileCommands, ParallelChangesAreAllKept) {
  ToolRunner t;
  constexpr int kCount = 20;
  // Sized up front so that each thread writes only its own element and the vector never
  // reallocates; no lock is needed.
  std::vector<RunResult> results(kCount);
  std::vector<std::thread> commands;
  for (int i = 0; i < kCount; ++i) {
    commands.emplace_back([&t, &results, i] {
      results[i] = t.run({"profile", "add", "p" + std::to_string(i), "https://api", "https://sso", "r", "c"});
    });
  }
  // All threads must finish before results is read.
  for (auto& c : commands) c.join();
  for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.out;
  auto list = t.run({"profile", "list"});
  // The 20 in the text has to match kCount.
  EXPECT_EQ(list.out.rfind("📋 Configured profiles (20):\n", 0), 0u) << list.out;
  // Two header lines, then six per profile: name, URL, SSO, realm, client ID and a blank line. For
  // 20 profiles that is 122.
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 2 + 6 * kCount) << list.out;
  size_t active = 0;
  // Which add ran first is unknown, so the marker is counted instead of tied to a name. Two adds
  // that both saw an empty list would each claim to be active. Searching on from at + 1 moves past
  // the match just counted.
  for (size_t at = list.out.find(" (active)\n"); at != std::string::npos; at = list.out.find(" (active)\n", at + 1)) {
    ++active;
  }
  EXPECT_EQ(active, 1u) << list.out;
}

TEST(ProfileCommands, CompletionOffersProfileNames) {
  ToolRunner t;
  ASSERT_EQ(t.run(kAddProd).exit_code, 0);
  ASSERT_EQ(t.run(kAddStaging).exit_code, 0);
  // The last argument is the word being completed.
  auto r = t.run({"__complete", "profile", "use", ""});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Only the start of the output is fixed, with the names one per line in the order they were
  // added; anything after them is left open.
  EXPECT_EQ(r.out.rfind("prod\nstaging\n", 0), 0u) << r.out;
}

}  // namespace
}  // namespace tandaru::test
