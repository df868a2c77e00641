#include "base/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace tandaru {
namespace {

TEST(WriteAtomic, WritesExactBytesAndModeWhateverTheUmask) {
  test::TempDir d;
  mode_t old = ::umask(077);
  ASSERT_TRUE(fs::write_atomic(d / "a.json", "{}", 0644));
  ::umask(old);
  EXPECT_EQ(test::read_file(d / "a.json"), "{}");
  EXPECT_EQ(test::file_mode(d / "a.json"), 0644);
  ASSERT_TRUE(fs::write_atomic(d / "a.json", "second", 0600));
  EXPECT_EQ(test::read_file(d / "a.json"), "second");
  EXPECT_EQ(test::file_mode(d / "a.json"), 0600);
}

TEST(WriteAtomic, FailureLeavesThePreviousFileAndNoTemporary) {
  test::TempDir d;
  // A folder in the way makes the final rename fail.
  std::filesystem::create_directories(d / "target/keep");
  auto st = fs::write_atomic(d / "target", "data", 0644);
  EXPECT_FALSE(st);
  EXPECT_TRUE(fs::is_dir(d / "target/keep"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(d.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "temporary file left behind";

  EXPECT_FALSE(fs::write_atomic(d / "missing/x", "data", 0644));
}

TEST(WriteAtomic, ReplacesTheTargetOfALinkAndKeepsTheLink) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link -> what it names, created in order
  } cases[] = {
      {"absolute link into another folder", {{"state/profiles.json", "@dotfiles/profiles.json"}}},
      {"relative link", {{"state/profiles.json", "../dotfiles/profiles.json"}}},
      {"chain of links", {{"state/profiles.json", "middle.json"}, {"state/middle.json", "../dotfiles/profiles.json"}}},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    std::filesystem::create_directories(d / "state");
    std::filesystem::create_directories(d / "dotfiles");
    test::write_file(d / "dotfiles/profiles.json", "old");
    for (const auto& [link, target] : c.links) {
      std::string to = target.starts_with('@') ? d / target.substr(1) : target;
      std::filesystem::create_symlink(to, d / link);
    }
    ASSERT_TRUE(fs::write_atomic(d / "state/profiles.json", "new", 0644)) << c.name;
    EXPECT_TRUE(std::filesystem::is_symlink(d / "state/profiles.json")) << c.name;
    EXPECT_EQ(test::read_file(d / "dotfiles/profiles.json"), "new") << c.name;
    size_t entries = 0;  // no temporary file left in either folder
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(d / "dotfiles")) ++entries;
    EXPECT_EQ(entries, 1u) << c.name;
  }

  // A dangling link gets its target created; a loop is an error.
  test::TempDir d;
  std::filesystem::create_symlink("target.json", d / "dangling.json");
  ASSERT_TRUE(fs::write_atomic(d / "dangling.json", "x", 0600));
  EXPECT_EQ(test::read_file(d / "target.json"), "x");
  EXPECT_EQ(test::file_mode(d / "target.json"), 0600);
  std::filesystem::create_symlink("b", d / "a");
  std::filesystem::create_symlink("a", d / "b");
  auto loop = fs::write_atomic(d / "a", "x", 0644);
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().message().find("Too many levels of symbolic links"), std::string::npos)
      << loop.error().message();
}

TEST(MakeDirs, CreatesParentsWithMode) {
  test::TempDir d;
  ASSERT_TRUE(fs::make_dirs(d / "a/b/c", 0700));
  EXPECT_EQ(test::file_mode(d / "a/b/c"), 0700);
  EXPECT_TRUE(fs::make_dirs(d / "a/b/c", 0755));  // existing: fine, mode kept
  EXPECT_EQ(test::file_mode(d / "a/b/c"), 0700);
  test::write_file(d / "file", "x");
  EXPECT_FALSE(fs::make_dirs(d / "file/sub", 0755));
}

}  // namespace
}  // namespace tandaru
