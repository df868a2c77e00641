/*
 * Exercises the file system helpers against real files in a fresh temporary folder per case.
 * Atomic writes are checked from both sides: the target must hold the new bytes and mode, and the
 * folder must hold no stray temporary file, with links followed to their final target. Signal
 * clean-up and process locks need a second process, so those tests fork a child and judge it by
 * its wait status or by what it reports through a pipe. The remaining tests cover path text, which
 * never touches the disk, and thin calls that report failure through a return code or errno.
 */
#include "base/fs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace tandaru {
namespace {

TEST(WriteAtomic, WritesExactBytesAndModeWhateverTheUmask) {
  test::TempDir d;
  // A umask of 077 would cut 0644 down to 0600 for a file made by a plain open, so the mode check
  // below passes only if the mode is set regardless of the umask.
  mode_t old = ::umask(077);
  ASSERT_TRUE(fs::write_atomic(d / "a.json", "{}", 0644));
  ::umask(old);
  EXPECT_EQ(test::read_file(d / "a.json"), "{}");
  EXPECT_EQ(test::file_mode(d / "a.json"), 0644);
  // Overwriting must apply the newly given mode too, not carry over the 0644 of the file being
  // replaced.
  ASSERT_TRUE(fs::write_atomic(d / "a.json", "second", 0600));
  EXPECT_EQ(test::read_file(d / "a.json"), "second");
  EXPECT_EQ(test::file_mode(d / "a.json"), 0600);
}

TEST(WriteAtomic, FailureLeavesThePreviousFileAndNoTemporary) {
  test::TempDir d;
  // A folder in the way makes the final rename fail.
  std::filesystem::create_directories(d / "target/keep");
  // A file cannot be renamed over a folder, so the failure comes at the last step, when the data
  // has already been written under a temporary name.
  auto st = fs::write_atomic(d / "target", "data", 0644);
  EXPECT_FALSE(st);
  EXPECT_TRUE(fs::is_dir(d / "target/keep"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(d.path())) ++entries;
  // The one entry allowed is the folder "target" itself.
  EXPECT_EQ(entries, 1u) << "temporary file left behind";

  // Here the parent folder does not exist: the write must fail and not create it.
  EXPECT_FALSE(fs::write_atomic(d / "missing/x", "data", 0644));
}

// A process id that belonged to a process which has ended.
pid_t ended_pid() {
  // The child exits at once and is then waited for. The wait matters: an ended child that nobody
  // has waited for still occupies its process id and would look alive.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(WriteAtomic, RemovesTemporaryFilesOfKilledRunsOnly) {
  test::TempDir d;
  const std::string dead = std::to_string(ended_pid());
  // The parent serves as a process that is surely running and is not this one.
  const std::string alive = std::to_string(::getppid());
  const std::string own = std::to_string(::getpid());
  // Only the first two names should go: they belong to a.json and carry the id of an ended
  // process. The others each miss one condition: a running owner, our own id, no id at all,
  // another target's name, or no temporary name at all.
  for (std::string name : {".a.json.tmp-" + dead + "-x1", ".a.json.tmp-" + dead + "-x2", ".a.json.tmp-" + alive + "-x",
                           ".a.json.tmp-" + own + "-x", std::string(".a.json.tmp-x"), ".b.json.tmp-" + dead + "-x",
                           std::string("notes")}) {
    test::write_file(d / name, "");
  }
  ASSERT_TRUE(fs::write_atomic(d / "a.json", "{}", 0644));
  // A set, because a directory is listed in no particular order.
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(d.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"a.json", ".a.json.tmp-" + alive + "-x", ".a.json.tmp-" + own + "-x",
                                         ".a.json.tmp-x", ".b.json.tmp-" + dead + "-x", "notes"}));
}

TEST(RemoveOnSignal, TheFileGoesAndTheSignalTakesItsCourse) {
  for (int sig : {SIGINT, SIGTERM}) {
    test::TempDir d;
    const std::string path = d / ".tandaru-update-1-x";
    test::write_file(path, "partial");
    pid_t pid = ::fork();
    // The signal is raised in a child because it must end the process. The default action is set
    // first, since a child inherits ignored signals and would otherwise run on to the normal exit.
    if (pid == 0) {
      ::signal(sig, SIG_DFL);
      fs::RemoveOnSignal guard(path);
      ::raise(sig);
      ::_exit(0);  // not reached: the signal ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Death by the signal itself is required. A handler that removed the file and then exited
    // normally would hide from the parent that the run was interrupted.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_FALSE(fs::exists(path)) << sig;
  }
  // Without a signal the file stays, and the handling is as before.
  test::TempDir d;
  test::write_file(d / "kept", "");
  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);
  { fs::RemoveOnSignal guard(d / "kept"); }
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_TRUE(fs::exists(d / "kept"));
  // The guard must put back the earlier handler when it goes out of scope, or later signals would
  // still act on a file that is meant to stay.
  EXPECT_EQ(after.sa_handler, before.sa_handler);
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
      // "@" marks a target inside the temporary folder, whose path is known only at run time:
      // "@dotfiles/profiles.json" becomes an absolute path under d. Other targets are stored as
      // written and resolve from the folder of the link.
      std::string to = target.starts_with('@') ? d / target.substr(1) : target;
      std::filesystem::create_symlink(to, d / link);
    }
    ASSERT_TRUE(fs::write_atomic(d / "state/profiles.json", "new", 0644)) << c.name;
    // Renaming onto the link's own path would turn the link into a plain file and leave "old" in
    // dotfiles, so the write has to find the end of the chain first.
    EXPECT_TRUE(std::filesystem::is_symlink(d / "state/profiles.json")) << c.name;
    EXPECT_EQ(test::read_file(d / "dotfiles/profiles.json"), "new") << c.name;
    size_t entries = 0;  // no temporary file left in either folder
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(d / "dotfiles")) ++entries;
    EXPECT_EQ(entries, 1u) << c.name;
  }

  // A dangling link gets its target created; a loop is an error.
  test::TempDir d;
  // The relative target is resolved from the link's folder, so the new file appears as
  // d/target.json.
  std::filesystem::create_symlink("target.json", d / "dangling.json");
  ASSERT_TRUE(fs::write_atomic(d / "dangling.json", "x", 0600));
  EXPECT_EQ(test::read_file(d / "target.json"), "x");
  EXPECT_EQ(test::file_mode(d / "target.json"), 0600);
  // a names b and b names a, so following them never reaches a file. The error must carry the
  // system's own text for this.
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
  // The second call asks for 0755 on a folder that is 0700: an existing folder counts as success,
  // and its permissions must not be widened in passing.
  EXPECT_TRUE(fs::make_dirs(d / "a/b/c", 0755));  // existing: fine, mode kept
  EXPECT_EQ(test::file_mode(d / "a/b/c"), 0700);
  test::write_file(d / "file", "x");
  // A plain file stands where a parent folder is needed, so nothing can be created below it.
  EXPECT_FALSE(fs::make_dirs(d / "file/sub", 0755));
}

// A child process holds the lock until told to end (a byte on `release`),
// ending the way the test asks.
struct LockHolder {
  pid_t pid = -1;
  // Write end of the pipe the child is blocked on; -1 once the child has been told to end.
  int release = -1;
  // Returns only after the child has reported over the "ready" pipe whether it got the lock.
  // Without that handshake the test could try the lock before the child holds it. The child then
  // blocks on the "go" pipe until end() writes a byte.
  LockHolder(const std::string& path, bool killed) {
    int ready[2];
    int go[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(go), 0);
    pid = ::fork();
    if (pid == 0) {
      // "got" stays in scope until the child ends, which is what keeps the lock held while the
      // child waits.
      auto got = fs::ProcessLock::try_acquire(path, 0600);
      // "n" covers both an error and a refusal because another process has the lock.
      char ok = got && got->lock ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char c = 0;
      (void)!::read(go[0], &c, 1);
      if (killed) ::raise(SIGKILL);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    ::close(ready[0]);
    release = go[1];
  }
  // A copy would close the same descriptor and wait for the same child a second time.
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { end(); }
  // May be called by the test and again by the destructor; the second call does nothing. It waits
  // for the child, so when it returns the process is gone and its lock with it.
  void end() {
    if (release < 0) return;
    (void)!::write(release, "x", 1);
    ::close(release);
    release = -1;
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(ProcessLock, AnotherProcessLearnsTheHolderAndTheLockDiesWithItsHolder) {
  for (bool killed : {false, true}) {
    test::TempDir d;
    const std::string path = d / "run.lock";
    LockHolder holder(path, killed);
    auto refused = fs::ProcessLock::try_acquire(path, 0600);
    // Being refused is an ordinary result, not an error: the lock is empty and the holder's
    // process id is filled in.
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_FALSE(refused->lock.has_value());
    EXPECT_EQ(refused->holder, holder.pid);

    // The holder ends (killed, cleaning nothing): its file stays and holds nothing.
    holder.end();
    // The file's existence says nothing about the lock, so the next attempt must succeed on the
    // leftover file.
    ASSERT_TRUE(fs::exists(path));
    auto taken = fs::ProcessLock::try_acquire(path, 0600);
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_TRUE(taken->lock.has_value()) << killed;
    EXPECT_EQ(test::file_mode(path), 0600);
  }
}

TEST(ProcessLock, ALinkIsNoLockFile) {
  test::TempDir d;
  test::write_file(d / "target", "");
  std::filesystem::create_symlink(d / "target", d / "run.lock");
  // The target is an ordinary empty file that could be locked, so the link alone is the reason for
  // the refusal.
  EXPECT_FALSE(fs::ProcessLock::try_acquire(d / "run.lock", 0600));
}

}  // namespace
}  // namespace tandaru

namespace tandaru {
namespace {

TEST(PathText, SplitsAndJoinsAtSlashes) {
  struct Case {
    std::string path, base, dir;
  } cases[] = {
      {"/a/b/c.json", "c.json", "/a/b"},
      {"a/b/", "b", "a/b"},
      {"c", "c", "."},
      {"/", "/", "/"},
      {"/x", "x", "/"},
      {"", ".", "."},
      {"//", "/", "/"},
      {"a\\b", "a\\b", "."},
  };
  // The two functions treat a trailing slash differently: for "a/b/" the base name skips it and
  // gives "b", while the folder is the text before the last slash, "a/b". Empty text gives "." for
  // both, and a backslash is an ordinary character.
  for (const auto& c : cases) {
    EXPECT_EQ(fs::base_name(c.path), c.base) << c.path;
    EXPECT_EQ(fs::dir_name(c.path), c.dir) << c.path;
  }
  EXPECT_EQ(fs::join("/home/u", ".tandaru"), "/home/u/.tandaru");
  // A slash is added only where one is missing, and an empty first part adds none, so "x" stays
  // relative.
  EXPECT_EQ(fs::join("/home/u/", ".tandaru"), "/home/u/.tandaru");
  EXPECT_EQ(fs::join("", "x"), "x");
  EXPECT_TRUE(fs::is_absolute("/x"));
  EXPECT_FALSE(fs::is_absolute("x/y"));
  EXPECT_FALSE(fs::is_absolute("C:\\x"));  // a Windows path is no absolute path here
}

TEST(FileCalls, ListStatRemoveAndRenameKeepNonAsciiNames) {
  test::TempDir d;
  // Written as escaped bytes, so the name on disk does not depend on the encoding of this source
  // file.
  const std::string name = "caf\xc3\xa9-\xe2\x9c\x85.json";
  const std::string path = fs::join(d.path(), name);
  ASSERT_TRUE(fs::write_atomic(path, "12345", 0644));
  std::filesystem::create_directory(d / "sub");
  std::filesystem::create_symlink(path, d / "link");

  auto entries = fs::list_dir(d.path());
  ASSERT_TRUE(entries);
  std::set<std::pair<std::string, fs::FileType>> got;
  for (const auto& e : *entries) got.emplace(e.name, e.type);
  // The listing reports the link as a link, although it leads to a regular file.
  EXPECT_EQ(got, (std::set<std::pair<std::string, fs::FileType>>{
                     {name, fs::FileType::kFile}, {"sub", fs::FileType::kDir}, {"link", fs::FileType::kLink}}));

  EXPECT_EQ(fs::stat_path(path).size, 5u);
  // stat_path follows links unless told not to, so the same link is a file here and a link in the
  // next check.
  EXPECT_EQ(fs::stat_path(d / "link").type, fs::FileType::kFile);
  EXPECT_EQ(fs::stat_path(d / "link", fs::Follow::kNo).type, fs::FileType::kLink);
  EXPECT_EQ(fs::stat_path(d / "missing").type, fs::FileType::kMissing);
  // errno must be checked right after the call, before another call can overwrite it; it tells a
  // missing file from one that could not be examined.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(fs::from_path(fs::to_path(path)), path);

  // These calls return 0 or the error number itself, as the second removal shows with ENOENT.
  EXPECT_EQ(fs::rename_path(path, d / "moved"), 0);
  EXPECT_EQ(fs::remove_file(d / "moved"), 0);
  EXPECT_EQ(fs::remove_file(d / "moved"), ENOENT);
  auto missing = fs::list_dir(d / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace tandaru
