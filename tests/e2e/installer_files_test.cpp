// The installer's working-folder operations run as a separate process: as an
// unprivileged user (the tests themselves run as root), and killed half-way.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tandaru::test {
namespace {

namespace sfs = std::filesystem;
const std::string kDriver = std::string(TANDARU_STUB_DIR) + "/installer_files";

void chown_tree(const std::string& path, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0);
  if (!sfs::is_directory(sfs::symlink_status(path))) return;
  for (const auto& e : sfs::recursive_directory_iterator(path)) ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0);
}

TEST(InstallerFilesE2E, PermissionsAsAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  passwd* nobody = ::getpwnam("nobody");
  group* nogroup = ::getgrnam("nogroup");
  if (nobody == nullptr || nogroup == nullptr || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "no nobody/nogroup or setpriv";
  }
  ToolRunner tool;
  auto as_nobody = [&](const std::string& what, const std::string& dir) {
    return tool.run_program("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", kDriver, what, dir});
  };
  TempDir root_owned;
  ::chmod(root_owned.path().c_str(), 0755);
  struct Case {
    std::string what;
    std::string dir;
    std::string out;
  } cases[] = {
      {"ensure", root_owned.path(),
       "cannot write to " + root_owned.path() + ": open " + root_owned.path() +
           "/.tandaru-write-test: Permission denied\n"},
      {"ensure", root_owned / "sub/new",
       "cannot create folder " + root_owned / "sub/new" + ": mkdir " + root_owned / "sub" + ": Permission denied\n"},
  };
  for (const auto& c : cases) {
    auto r = as_nobody(c.what, c.dir);
    EXPECT_EQ(r.exit_code, 1) << c.dir;
    EXPECT_EQ(r.out, c.out);
  }

  // A folder of the user's own: created, proven writable; a read-only .git
  // tree inside it is removed.
  TempDir own;
  ::chmod(own.path().c_str(), 0755);
  sfs::create_directories(own / ".git/objects/ab");
  write_file(own / ".git/objects/ab/cd", "obj");
  chown_tree(own.path(), nobody->pw_uid, nogroup->gr_gid);
  ::chmod((own / ".git/objects/ab/cd").c_str(), 0444);
  ::chmod((own / ".git/objects/ab").c_str(), 0555);
  ::chmod((own / ".git/objects").c_str(), 0555);
  auto r = as_nobody("remove-git", own.path());
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_FALSE(sfs::exists(own / ".git"));
  r = as_nobody("ensure", own / "fresh");
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_TRUE(sfs::is_directory(own / "fresh"));
  EXPECT_TRUE(sfs::is_empty(own / "fresh"));
}

pid_t spawn_driver(const std::string& what, const std::string& dir) {
  std::vector<std::string> args{kDriver, what, dir};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, kDriver.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

TEST(InstallerFilesE2E, AMergeKilledAtAnyMomentLeavesTheOldOrTheNewEnv) {
  TempDir dir;
  std::string old_env;
  std::string tpl;
  for (int i = 0; i < 24000; ++i) {
    old_env += "KEY_" + std::to_string(i) + "=value-" + std::string(32, 'v') + "\n";
    tpl += "KEY_" + std::to_string(i) + "=\n";
  }
  tpl += "NEW_KEY=1\n";
  ASSERT_GT(old_env.size(), size_t{1} << 20);
  write_file(dir / ".env.example", tpl);
  auto reset = [&] {
    for (const auto& e : sfs::directory_iterator(dir.path())) {
      if (e.path().filename() != ".env.example") sfs::remove(e.path());
    }
    write_file(dir / ".env", old_env);
  };

  reset();
  auto started = std::chrono::steady_clock::now();
  int status = 0;
  ::waitpid(spawn_driver("merge", dir.path()), &status, 0);
  auto full = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string new_env = read_file(dir / ".env");
  ASSERT_NE(new_env, old_env);

  constexpr int kRounds = 25;
  int saw_old = 0;
  int saw_new = 0;
  for (int i = 0; i < kRounds; ++i) {
    reset();
    pid_t pid = spawn_driver("merge", dir.path());
    // Delays from 0 to 1.5 times a full run: before, during and after the swap.
    std::this_thread::sleep_for(full * i * 3 / (2 * kRounds));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    std::string now = read_file(dir / ".env");
    ASSERT_TRUE(now == old_env || now == new_env) << "round " << i << ": " << now.size() << " bytes";
    (now == old_env ? saw_old : saw_new)++;
  }
  std::cout << "old " << saw_old << ", new " << saw_new << " of " << kRounds << "\n";
}

}  // namespace
}  // namespace tandaru::test
