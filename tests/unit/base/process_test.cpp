/*
 * Starts real programs and compares what they print, receive and return with what the command
 * asked for. Most tests build a Command with capture(), adjust its input, environment or folder,
 * and hand it to a SystemProcessRunner, which waits for the child and returns its output. A
 * child's non-zero exit is part of a successful result, while a program that cannot be found is an
 * error. Small shell scripts in a temporary folder stand in for programs where it matters which
 * one ran or when it finished; spawn_detached() is checked through a file its child leaves behind.
 */
#include "base/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace tandaru {
namespace {

// Both streams are captured by default; a test that needs something else changes the returned
// command before running it.
Command capture(std::string program, std::vector<std::string> args) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.out = Stream::kCapture;
  c.err = Stream::kCapture;
  return c;
}

TEST(Process, CapturesBothStreamsAndExitStatusAsData) {
  SystemProcessRunner runner(Env::from_process());
  auto r = runner.run(capture("sh", {"-c", "echo out; echo err >&2; exit 3"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
  SystemProcessRunner runner(Env::from_process());
  // printf reuses its format for each further argument, so every "|" in the output marks the end
  // of one argument as the child received it. A shell would have split, expanded or run some of
  // them.
  auto r = runner.run(capture("printf", {"%s|", "a b", "$(id)", ";rm -rf x", "*"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b|$(id)|;rm -rf x|*|");
}

TEST(Process, StdinEnvironmentAndFolder) {
  test::TempDir d;
  Env base({{"PATH", "/usr/bin:/bin"}, {"DROP_ME", "x"}});
  SystemProcessRunner runner(base);
  // ${DROP_ME-unset} gives "unset" only if the variable is absent. One that was merely emptied
  // would print nothing, so this tells removal from blanking.
  Command c = capture("sh", {"-c", "cat; echo \"[$SECRET][${DROP_ME-unset}]\"; pwd"});
  c.stdin_data = "from stdin\n";
  c.env["SECRET"] = "s3";
  c.unset_env = {"DROP_ME"};
  c.cwd = d.path();
  auto r = runner.run(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "from stdin\n[s3][unset]\n" + d.path() + "\n");
}

// A child given a folder learns it from $PWD by the path it was given (a
// symbolic link kept), never from our own stale $PWD; programs such as
// docker compose take their project folder from it.
TEST(Process, ChildPwdNamesItsFolder) {
  namespace sfs = std::filesystem;
  test::TempDir d;
  sfs::create_directories(d / "elsewhere/real/sub");
  sfs::create_directory_symlink(d / "elsewhere/real", d / "link");
  const std::string real = sfs::canonical(d / "elsewhere/real").string();
  // A relative path from the current folder to the link, to check that $PWD is made absolute
  // without resolving the link.
  const std::string rel = sfs::relative(d / "link", sfs::current_path()).string();
  struct Case {
    std::string cwd;
    std::string want;
  } cases[] = {
      {d / "link", d / "link"},
      {d / "link/", d / "link"},
      {d / "link/./sub/..", d / "link"},
      {rel, (sfs::current_path() / rel).lexically_normal().string()},
      // ".." after a link leaves the link's target: cleaning the text would
      // name another folder, so the resolved one is given.
      {d / "link/sub/../..", sfs::canonical(d / "elsewhere").string()},
      {"", "/stale/own/folder"},
  };
  // The last case gives no folder: the child then stays in ours, and the inherited $PWD is passed
  // on untouched, even a stale one.
  for (const auto& c : cases) {
    SystemProcessRunner runner(Env({{"PATH", "/usr/bin:/bin"}, {"PWD", "/stale/own/folder"}}));
    Command cmd = capture("printenv", {"PWD"});
    cmd.cwd = c.cwd;
    auto r = runner.run(cmd);
    ASSERT_TRUE(r) << c.cwd;
    EXPECT_EQ(r->out, c.want + "\n") << c.cwd;
    if (!c.cwd.empty()) {
      // Checks the expectation itself: the expected path and the given one must lead to the same
      // folder on disk, not just look alike.
      EXPECT_TRUE(sfs::equivalent(c.want, c.cwd)) << c.cwd;
    }
  }
  // A value the command sets itself is kept.
  SystemProcessRunner runner(Env(std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}));
  Command cmd = capture("printenv", {"PWD"});
  cmd.cwd = d / "link";
  // The resolved path differs in text from the link the runner would have filled in, so the output
  // shows which value won.
  cmd.env["PWD"] = real;
  EXPECT_EQ(runner.run(cmd)->out, real + "\n");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  SystemProcessRunner runner(Env::from_process());
  // Each amount is far beyond what a pipe holds. The child fills standard output, then standard
  // error, and only then reads its 2 MB of input, so a runner that finished writing the input
  // first, or drained one stream before the other, would wait forever.
  Command c = capture("sh", {"-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; cat >/dev/null"});
  c.stdin_data = std::string(2000000, 'x');
  auto r = runner.run(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 3000000u);
  EXPECT_EQ(r->err.size(), 3000000u);
}

// Writes an executable shell script.
void write_script(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the script is complete on
  // disk before it is made executable and run.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Runs the test body with `dir` as the process's current folder.
class InFolder {
 public:
  // The current folder belongs to the whole process. The destructor restores it even when a failed
  // ASSERT leaves the test early, so later tests are not affected.
  explicit InFolder(const std::filesystem::path& dir) : m_old(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InFolder() { std::filesystem::current_path(m_old); }

 private:
  std::filesystem::path m_old;
};

TEST(Process, TeeHandsOnWholeLinesAndKeepsTheCopyWhole) {
  SystemProcessRunner runner(Env::from_process());
  // "two" is split across two writes with a pause between them, so the halves must be joined
  // before the line is handed on. The last line has no line break and is 70005 bytes long, too
  // much to rely on a single read.
  Command c = capture("sh", {"-c", "printf 'one\\ntw'; sleep 0.05; printf 'o\\r\\n\\nthree'; head -c 70000 /dev/zero"});
  c.out = Stream::kTee;
  std::vector<std::string> lines;
  // The line is copied into a string of its own, so the list does not depend on the runner's
  // buffer after the callback returns.
  c.out_lines = [&lines](std::string_view line) { lines.emplace_back(line); };
  auto r = runner.run(c);
  ASSERT_TRUE(r);
  const std::string last = "three" + std::string(70000, '\0');
  EXPECT_EQ(r->out, "one\ntwo\r\n\n" + last);
  // Line ends are kept as they came, "\r\n" included, and the unfinished last line is still
  // delivered at the end.
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\r\n", "\n", last}));
}

TEST(Process, RelativePathEntryResolvesInOurFolderNotTheChilds) {
  // bin/tool exists both in our folder and in the child's; ours must run.
  test::TempDir d;
  write_script(d / "ours/bin/tool", "echo ours");
  write_script(d / "theirs/bin/tool", "echo theirs");
  InFolder here(d / "ours");
  const Env env(std::map<std::string, std::string>{{"PATH", "bin:/usr/bin:/bin"}});
  SystemProcessRunner runner(env);
  // A bare name is searched for in PATH, and a name with a slash is taken as a path. Both must be
  // resolved before the child changes to its own folder.
  for (const char* program : {"tool", "bin/tool", "./bin/tool"}) {
    Command c = capture(program, {});
    c.cwd = d / "theirs";
    auto r = runner.run(c);
    ASSERT_TRUE(r) << program << ": " << r.error().message();
    EXPECT_EQ(r->out, "ours\n") << program;
  }
  auto found = find_program("tool", env);
  ASSERT_TRUE(found);
  // The result must be absolute, or it would name another file once the folder changes.
  EXPECT_EQ(*found, (std::filesystem::current_path() / "bin/tool").string());
}

TEST(Process, DetachedChildRunsOnWithoutOurInput) {
  test::TempDir d;
  // cat ends only when its input does, so an inherited terminal would keep the script waiting.
  // Writing to a second name and renaming makes the marker appear only when it is complete.
  write_script(d / "bin/opener", "cat > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; echo noise");
  const Env env(std::map<std::string, std::string>{{"PATH", d / "bin" + ":/usr/bin:/bin"}});
  const std::string marker = d / "opened";
  Command c;
  c.program = "opener";
  c.args = {marker};
  c.cwd = d.path();
  c.out = Stream::kNull;
  auto st = spawn_detached(c, env);
  ASSERT_TRUE(st) << st.error().message();
  // Nobody waits for a detached child, so poll for its marker: 500 rounds of 10 ms, about 5
  // seconds at most.
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(std::filesystem::file_size(marker), 0u);  // standard input was /dev/null

  c.program = "no-such-program-xyz";
  // A missing program must be reported to the caller by the call itself, although the child is
  // otherwise left to itself.
  auto missing = spawn_detached(c, env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"no-such-program-xyz\": executable file not found in $PATH");
}

TEST(Process, MissingProgramIsAnError) {
  SystemProcessRunner runner(Env::from_process());
  auto r = runner.run(capture("no-such-program-xyz", {}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("no-such-program-xyz"), std::string::npos);
}

}  // namespace
}  // namespace tandaru
