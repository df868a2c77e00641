#include "base/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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
