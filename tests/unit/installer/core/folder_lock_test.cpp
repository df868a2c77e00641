#include "installer/core/folder_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "installer/core/session.hpp"
#include "installer/workdir/working_folder.hpp"
#include "unit/installer/fixture.hpp"

namespace tandaru::installer {
namespace {

using testing::InstallerFixture;

// Another run: a child process that holds the lock file `path` (as the
// tool's own lock does) until it is killed, cleaning nothing.
struct OtherRun {
  pid_t pid = -1;
  explicit OtherRun(const std::string& path) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid = ::fork();
    if (pid == 0) {
      // Only system calls between fork and exit.
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      struct flock whole {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &whole) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    ::close(ready[0]);
  }
  OtherRun(const OtherRun&) = delete;
  OtherRun& operator=(const OtherRun&) = delete;
  ~OtherRun() { kill(); }
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// A session with a home folder, taking the real lock.
struct LockFixture : InstallerFixture {
  test::TempDir home;
  LockFixture() {
    ctx.env.set("HOME", home.path());
    session->seams.lock_working_folder = take_folder_lock;
  }
};

TEST(FolderLock, OneLockFilePerResolvedFolderOutsideIt) {
  test::TempDir home;
  test::TempDir work;
  std::filesystem::create_directories(work / "site");
  std::filesystem::create_symlink(work / "site", work / "link");
  Env env;
  env.set("HOME", home.path());
  auto lock = folder_lock_path(env, work / "site");
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(std::filesystem::path(*lock).parent_path(), home / ".tandaru/locks");
  for (const std::string& same : {work / "link", work / "site/", work / "site/sub/..", work / "link/."}) {
    EXPECT_EQ(folder_lock_path(env, same).value_or(""), *lock) << same;
  }
  // Not yet created: named after the path it will have.
  EXPECT_EQ(folder_lock_path(env, work / "link/new").value_or(""),
            folder_lock_path(env, work / "site/new").value_or(""));
  EXPECT_NE(folder_lock_path(env, work / "other").value_or(""), *lock);

  Env no_home;
  no_home.set("TMPDIR", work.path());
  auto tmp = folder_lock_path(no_home, work / "site");
  ASSERT_TRUE(tmp);
  EXPECT_EQ(std::filesystem::path(*tmp).parent_path(), work.path());
  EXPECT_EQ(std::filesystem::path(*tmp).filename().string().rfind("tandaru-" + std::to_string(::getuid()) + "-", 0), 0u)
      << *tmp;
}

TEST(FolderLock, AnotherRunInTheFolderStopsThisOneAndItsLeftoverDoesNot) {
  LockFixture f;
  const std::string folder = f.dir / "site";
  // Reached through a link: still the same folder.
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(folder, f.dir / "link");
  f.s().options.dir = f.dir / "link";
  const std::string path = folder_lock_path(f.ctx.env, folder).value();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());

  OtherRun other(path);
  Status st = lock_working_folder(f.s());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "another build-tandaru run (pid " + std::to_string(other.pid) + ") is working in " +
                                      folder + " - wait for it to finish (or stop it), then run again");
  EXPECT_FALSE(f.s().folder_lock.has_value());

  // Killed, it leaves its lock file, which holds nothing.
  other.kill();
  ASSERT_TRUE(std::filesystem::exists(path));
  ASSERT_TRUE(lock_working_folder(f.s()));
  EXPECT_TRUE(f.s().folder_lock.has_value());
  EXPECT_EQ(f.s().locked_folder, folder);
  // The folder itself stays as it was: empty, usable for a fresh download.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  EXPECT_TRUE(check_dir_usable(folder));
}

TEST(FolderLock, TheFolderTypedAtThePromptIsLockedBeforeItIsUsed) {
  InstallerFixture f("typed\n");
  test::write_file(f.dir / "notes.txt", "not an installation");
  const std::string typed = f.dir / "typed";
  f.in.str(typed + "\n");
  bool existed_at_lock = true;
  f.s().seams.lock_working_folder = [&](Session& s) -> Status {
    f.locked.push_back(s.workdir());
    existed_at_lock = std::filesystem::exists(typed);
    return {};
  };
  ASSERT_TRUE(ensure_build_dir(f.s())) << f.out.str();
  EXPECT_EQ(f.locked, std::vector<std::string>{typed});
  EXPECT_FALSE(existed_at_lock);
  EXPECT_TRUE(std::filesystem::is_empty(typed));

  // Held by another run: the folder is not even created.
  InstallerFixture g;
  test::write_file(g.dir / "notes.txt", "not an installation");
  g.in.str(g.dir / "typed" + "\n");
  g.s().seams.lock_working_folder = [](Session&) -> Status { return Error("held"); };
  Status st = ensure_build_dir(g.s());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "held");
  EXPECT_FALSE(std::filesystem::exists(g.dir / "typed"));
}

}  // namespace
}  // namespace tandaru::installer
