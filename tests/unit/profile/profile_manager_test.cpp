/*
 * Exercises ProfileManager against a real profiles.json in a temporary folder, comparing returned
 * values as well as the bytes left on disk. The tests rewrite the file beneath a live store, so
 * answers have to come from the file and not from a remembered list. Across adding, removing and
 * switching, the rule is that a non-empty list keeps one active profile. Operations that fail must
 * leave the file untouched. The last tests cover the checks on names and URLs.
 */
#include "profile/profile_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "support/temp_dir.hpp"

namespace tandaru::profile {
namespace {

using test::file_mode;
using test::read_file;
using test::TempDir;
using test::write_file;

class ProfileStore : public ::testing::Test {
 protected:
  // The order of these members matters: dir is built from home, and store from dir.
  TempDir home;
  std::string dir = home / ".tandaru";
  ProfileManager store{dir};
  std::string file() const { return dir + "/profiles.json"; }

  void add(const std::string& name) {
    ASSERT_TRUE(store.add_profile(name, "https://api." + name, "https://sso." + name, "internal", "tandaru-cli"));
  }
  // Collects every active name instead of stopping at the first, so that two active profiles, or
  // none, show up in a comparison.
  std::vector<std::string> active_names() {
    std::vector<std::string> out;
    // Held in a local because the loop would otherwise walk over data belonging to a temporary
    // Result.
    auto profiles = store.load_profiles().value();
    for (const auto& p : profiles) {
      if (p.active) out.push_back(p.name);
    }
    return out;
  }
};

TEST_F(ProfileStore, WritesExactBytesAndModesAndKeepsFirstProfileActive) {
  ::umask(077);  // the file and folder modes must not depend on the umask's write bits
  add("prod");
  add("staging");
  ::umask(022);
  // Fixes the key order, the two-blank indent and the missing newline at the end. Only the first
  // profile added to an empty list is made active.
  EXPECT_EQ(read_file(file()),
            "[\n"
            "  {\n"
            "    \"name\": \"prod\",\n"
            "    \"url\": \"https://api.prod\",\n"
            "    \"sso_url\": \"https://sso.prod\",\n"
            "    \"realm\": \"internal\",\n"
            "    \"client_id\": \"tandaru-cli\",\n"
            "    \"active\": true\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"staging\",\n"
            "    \"url\": \"https://api.staging\",\n"
            "    \"sso_url\": \"https://sso.staging\",\n"
            "    \"realm\": \"internal\",\n"
            "    \"client_id\": \"tandaru-cli\",\n"
            "    \"active\": false\n"
            "  }\n"
            "]");
  // Creating the file with 0644 under umask 077 would give 0600, so the mode has to be set
  // explicitly.
  EXPECT_EQ(file_mode(file()), 0644);
  // No temporary file is left beside it; the lock file stays.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"profiles.json", "profiles.json.lock"}));
}

TEST_F(ProfileStore, DuplicateNamesAreRefusedByExactBytes) {
  add("prod");
  // Kept to show that a refused add does not rewrite the file.
  std::string before = read_file(file());
  auto st = store.add_profile("prod", "u", "s", "r", "c");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "profile 'prod' already exists");
  EXPECT_EQ(read_file(file()), before);
  add("Prod");  // differs only in case: another profile
  EXPECT_EQ(store.load_profiles()->size(), 2u);
  EXPECT_EQ(store.get_profile("Prod")->url, "https://api.Prod");
}

TEST_F(ProfileStore, RemovalMovesTheActiveFlagOnlyWhenTheActiveProfileGoes) {
  add("a");
  add("b");
  add("c");
  // The first add made "a" active; moving the flag to "b" lets one test cover removing both an
  // inactive and the active profile.
  ASSERT_TRUE(store.set_active_profile("b"));
  ASSERT_TRUE(store.remove_profile("c"));  // inactive: nothing moves
  EXPECT_EQ(active_names(), std::vector<std::string>{"b"});
  ASSERT_TRUE(store.remove_profile("b"));  // active: the first remaining takes over
  EXPECT_EQ(active_names(), std::vector<std::string>{"a"});
  auto missing = store.remove_profile("zzz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "profile 'zzz' not found");
  ASSERT_TRUE(store.remove_profile("a"));
  // The emptied list is stored as null, not as []. It reads back as no profiles, and the next add
  // starts over with an active one.
  EXPECT_EQ(read_file(file()), "null");
  EXPECT_TRUE(store.load_profiles()->empty());
  add("next");
  EXPECT_EQ(active_names(), std::vector<std::string>{"next"});
}

// The flag goes to the first profile that is left in file order, and that order does not change.
TEST_F(ProfileStore, RemovingTheActiveFirstOfThreeActivatesTheSecond) {
  add("a");
  add("b");
  add("c");
  ASSERT_TRUE(store.remove_profile("a"));
  EXPECT_EQ(active_names(), std::vector<std::string>{"b"});
  EXPECT_EQ(store.load_profiles()->back().name, "c");
}

// Null, an empty array, blank content and a missing file all mean an empty list and not a parse
// error. Asking for the active profile is still an error then, since there is none to return.
TEST_F(ProfileStore, EmptyFilesOfEveryKindReadAsNoProfiles) {
  for (const char* content : {"null", "[]", "", "  \n", "null\n"}) {
    write_file(file(), content);
    auto profiles = store.load_profiles();
    ASSERT_TRUE(profiles) << content;
    EXPECT_TRUE(profiles->empty()) << content;
    auto active = store.get_active_profile();
    ASSERT_FALSE(active);
    EXPECT_EQ(active.error().message(), "no active profile found");
  }
  std::filesystem::remove(file());
  EXPECT_TRUE(store.load_profiles()->empty());
}

// The contents fail in different ways: no JSON at all, an object where a list belongs, an entry
// that is no object, and fields of the wrong type. One bad entry fails the whole file. Operations
// that write must stop before saving, or they would replace content the user could still repair by
// hand.
TEST_F(ProfileStore, UnreadableContentFailsEveryOperationAndIsLeftAlone) {
  for (const char* content : {"not json", "{\"name\":\"x\"}", "[{\"name\": 5}]", "[1]", "[{\"active\":\"yes\"}]"}) {
    write_file(file(), content);
    // All four calls run while the vector is built, before any result is checked.
    std::vector<Status> results = {store.add_profile("x", "u", "s", "r", "c"), store.remove_profile("x"),
                                   store.set_active_profile("x"), store.update_profile("x", "u", "", "", "")};
    for (const auto& st : results) {
      ASSERT_FALSE(st) << content;
      EXPECT_EQ(st.error().message().rfind("failed to parse profiles: ", 0), 0u) << st.error().message();
    }
    EXPECT_FALSE(store.get_profile("x"));
    EXPECT_FALSE(store.get_active_profile());
    EXPECT_EQ(read_file(file()), content);
  }
}

TEST_F(ProfileStore, UnknownKeysAreIgnoredAndMissingKeysLeftEmpty) {
  // "p" lacks several keys and "q" has a null url, which is read like a missing one. Without an
  // active key a profile counts as inactive.
  write_file(file(), R"([{"name":"p","extra":{"x":1},"realm":"r"},{"name":"q","url":null,"active":true}])");
  auto p = store.get_profile("p");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Profile{"p", "", "", "r", "", false}));
  EXPECT_EQ(store.get_active_profile()->name, "q");
}

// With two flags set, the first in file order wins. Setting the active profile clears every other
// flag, which brings the file back to a single one.
TEST_F(ProfileStore, HandEditedFileWithTwoActiveProfiles) {
  write_file(file(), R"([{"name":"a","active":false},{"name":"b","active":true},{"name":"c","active":true}])");
  EXPECT_EQ(store.get_active_profile()->name, "b");
  ASSERT_TRUE(store.set_active_profile("c"));
  EXPECT_EQ(active_names(), std::vector<std::string>{"c"});
}

TEST_F(ProfileStore, SetActiveAndUpdateOfAnUnknownNameChangeNothing) {
  add("prod");
  add("staging");
  std::string before = read_file(file());
  // Both calls have already run when the loop begins; the byte comparison after it covers the two
  // together.
  for (const auto& st : {store.set_active_profile("nosuch"), store.update_profile("nosuch", "u", "", "", "")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "profile 'nosuch' not found");
  }
  EXPECT_EQ(read_file(file()), before);
  ASSERT_TRUE(store.set_active_profile("staging"));
  EXPECT_EQ(active_names(), std::vector<std::string>{"staging"});
}

// An empty argument means "keep the old value": the first call changes only the realm, and the
// second changes everything but the realm. Name and active flag are not affected.
TEST_F(ProfileStore, UpdateReplacesOnlyNonEmptyValues) {
  add("prod");
  add("staging");
  ASSERT_TRUE(store.update_profile("staging", "", "", "other", ""));
  EXPECT_EQ(*store.get_profile("staging"),
            (Profile{"staging", "https://api.staging", "https://sso.staging", "other", "tandaru-cli", false}));
  ASSERT_TRUE(store.update_profile("staging", "U", "S", "", "C"));
  EXPECT_EQ(*store.get_profile("staging"), (Profile{"staging", "U", "S", "other", "C", false}));
}

// Changing a returned profile must not reach the store; update_profile is the way to save a
// change.
TEST_F(ProfileStore, ReturnedProfilesAreCopies) {
  add("prod");
  auto p = store.get_profile("prod");
  p->url = "changed";
  EXPECT_EQ(store.get_profile("prod")->url, "https://api.prod");
}

TEST(ProfileName, OnlyPlainFileNamesAreAccepted) {
  for (const char* bad : {"", ".", "..", "a/b", "../x", "a\\b", "tab\there", "nl\n", "\x7f"}) {
    EXPECT_FALSE(validate_profile_name(bad)) << bad;
  }
  for (const char* good : {"prod", "Prod-2", "my.profile", "..a", "a..", "with space", "produksi-ü", "-x"}) {
    EXPECT_TRUE(validate_profile_name(good)) << good;
  }
  // Blank names, and names too long for a token file and its temporary sibling.
  for (const std::string& bad : {std::string(" "), std::string(" \t "), std::string(kMaxProfileNameBytes + 1, 'x')}) {
    EXPECT_FALSE(validate_profile_name(bad)) << bad;
  }
  // The limit is inclusive and counted in bytes: exactly kMaxProfileNameBytes passes, and one more
  // was refused above.
  EXPECT_TRUE(validate_profile_name(std::string(kMaxProfileNameBytes, 'x')));
  TempDir home;
  ProfileManager store(home / ".tandaru");
  // add_profile checks the name itself and does so before writing, so no profiles.json appears.
  auto st = store.add_profile("../evil", "u", "s", "r", "c");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid profile name '../evil': path separators are not allowed");
  EXPECT_FALSE(std::filesystem::exists(home / ".tandaru/profiles.json"));
}

TEST(ProfileUrl, MustBeAnAbsoluteHttpUrlWithAHost) {
  for (const char* good : {"https://api.example.com", "http://127.0.0.1:8080/base", "HTTPS://SSO", "https://sso/"}) {
    EXPECT_TRUE(validate_profile_url("URL", good)) << good;
  }
  for (const char* bad : {"api.example.com", "ftp://x", "https://", "http:///path", "https://a b", "/relative",
                          "https:/x", "javascript:alert(1)"}) {
    // The first argument is the label placed in the message, so the user learns which of the two
    // URLs was wrong.
    auto st = validate_profile_url("SSO URL", bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(),
              "Invalid SSO URL '" + std::string(bad) + "': use an absolute http:// or https:// URL");
  }
}

}  // namespace
}  // namespace tandaru::profile
