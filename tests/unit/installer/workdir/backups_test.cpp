/*
 * Checks that replacing a file first saves its old bytes under a time-stamped name, and that both
 * files end up with the right permissions. The replacement must write through symbolic links, and
 * the backup must be a regular file of its own. Time and zone are fixed, so backup names can be
 * compared exactly.
 */
#include "installer/workdir/backups.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace tandaru::installer {
namespace {

namespace sfs = std::filesystem;

// 2025-01-07 09:05:02 UTC.
constexpr std::time_t kFixedTime = 1736240702;

// The expected stamp 090502 is the UTC reading of kFixedTime; in another zone the backup names
// would differ.
struct UtcZone {
  UtcZone() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// Directory order is unspecified, so the names are sorted before they are compared.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : sfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Files kept by a dotfile manager: the working folder holds links into
// another folder. The backup must keep the old bytes, not a second link.
TEST(BackupFile, ALinkedFileIsBackedUpByItsTargetsBytes) {
  UtcZone utc;
  const auto now = std::chrono::system_clock::from_time_t(kFixedTime);
  // Owner-only access tightens 0644 to 0600 for the backup and the target alike, while shared
  // access carries the old mode over, as with 0640.
  struct Case {
    const char* name;
    bool relative_link;
    bool chain;  // a link to a link to the file
    FileAccess access;
    int target_mode;
    int want_mode;  // of the backup and of the new target
  } cases[] = {
      {".env", false, false, FileAccess::kOwnerOnly, 0644, 0600},
      {"docker-compose.yml", true, false, FileAccess::kShared, 0640, 0640},
      {"nginx.conf", false, true, FileAccess::kShared, 0644, 0644},
  };
  for (const auto& c : cases) {
    test::TempDir work;
    test::TempDir dotfiles;
    const std::string target = dotfiles / c.name;
    test::write_file(target, "old content\n");
    ::chmod(target.c_str(), static_cast<mode_t>(c.target_mode));
    const std::string path = work / c.name;
    // A relative link is resolved from the folder that holds it, so the path is worked out from
    // the working folder.
    std::string first = c.relative_link ? sfs::relative(target, work.path()).string() : target;
    if (c.chain) {
      // The middle link lies beside the target, which keeps the listing of the working folder at
      // two names.
      ASSERT_EQ(::symlink(target.c_str(), (dotfiles / "hop").c_str()), 0);
      first = dotfiles / "hop";
    }
    ASSERT_EQ(::symlink(first.c_str(), path.c_str()), 0);

    BackupOutcome r = replace_with_backup_file(path, "new content\n", now, c.access);
    ASSERT_FALSE(r.failed) << c.name << ": " << r.failed->error.message();
    const std::string backup = path + ".backup-20250107-090502";
    EXPECT_EQ(r.backup, backup);
    EXPECT_FALSE(sfs::is_symlink(backup)) << c.name;
    EXPECT_EQ(test::read_file(backup), "old content\n") << c.name;
    EXPECT_EQ(test::file_mode(backup), c.want_mode) << c.name;
    // The link stays a link; its target holds the new bytes.
    EXPECT_TRUE(sfs::is_symlink(path)) << c.name;
    EXPECT_EQ(test::read_file(target), "new content\n") << c.name;
    EXPECT_EQ(test::file_mode(target), c.want_mode) << c.name;
    // No temporary copy stays behind.
    EXPECT_EQ(names_in(work.path()),
              (std::vector<std::string>{c.name, std::string(c.name) + ".backup-20250107-090502"}))
        << c.name;
  }
}

TEST(BackupFile, OwnerOnlyFilesAndTheirBackupsAre0600) {
  UtcZone utc;
  const auto now = std::chrono::system_clock::from_time_t(kFixedTime);
  test::TempDir work;
  const std::string env = work / ".env";
  test::write_file(env, "SECRET=1\n");
  ::chmod(env.c_str(), 0644);
  BackupOutcome r = replace_with_backup_file(env, "SECRET=2\n", now, FileAccess::kOwnerOnly);
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(test::read_file(r.backup), "SECRET=1\n");
  EXPECT_EQ(test::file_mode(r.backup), 0600);
  EXPECT_EQ(test::read_file(env), "SECRET=2\n");
  EXPECT_EQ(test::file_mode(env), 0600);

  // A shared file keeps its mode, and so does its backup.
  const std::string compose = work / "docker-compose.yml";
  test::write_file(compose, "a\n");
  ::chmod(compose.c_str(), 0640);
  // Without an access argument the file is treated as shared.
  r = replace_with_backup_file(compose, "b\n", now);
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(test::file_mode(r.backup), 0640);
  EXPECT_EQ(test::file_mode(compose), 0640);
  // A new file has no earlier mode to keep, so the access alone decides: 0644 when left out, 0600
  // for owner-only.
  ASSERT_TRUE(write_whole_file(work / "new.txt", "x"));
  EXPECT_EQ(test::file_mode(work / "new.txt"), 0644);
  ASSERT_TRUE(write_whole_file(work / "secret.txt", "x", FileAccess::kOwnerOnly));
  EXPECT_EQ(test::file_mode(work / "secret.txt"), 0600);
}

}  // namespace
}  // namespace tandaru::installer
