/*
 * Builds git history for tests by running the real git program. Each call goes through run_git(),
 * which applies the fixed identity; git() turns a failure into a test failure, while git_status()
 * hands the exit code back so that it can be used as a question. make_remote() creates an empty
 * bare repository and lets commit_to() fill it. commit_to() works in a fresh scratch repository,
 * so the remote changes only by fetch and push.
 */
#include "support/git_fixture.hpp"

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "support/temp_dir.hpp"

namespace tandaru::test {

namespace {

std::string join_args(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += " " + a;
  return s;
}

Result<ProcessResult> run_git(const std::vector<std::string>& args, const std::string& cwd) {
  SystemProcessRunner runner(Env::from_process());
  Command cmd;
  cmd.program = "git";
  // A -c option must come before the subcommand, so the caller's arguments are appended after it.
  cmd.args = {"-c", "init.defaultBranch=main"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.cwd = cwd;
  cmd.env = GitFixture::env();
  cmd.stdin_data = "";
  cmd.out = Stream::kCapture;
  cmd.err = Stream::kCapture;
  return runner.run(cmd);
}

}  // namespace

GitFixture::GitFixture(std::string root) : m_root(std::move(root)) {}

std::map<std::string, std::string> GitFixture::env() {
  return {{"GIT_AUTHOR_NAME", "Test Author"},    {"GIT_AUTHOR_EMAIL", "author@example.test"},
          {"GIT_COMMITTER_NAME", "Test Author"}, {"GIT_COMMITTER_EMAIL", "author@example.test"},
          {"GIT_CONFIG_NOSYSTEM", "1"},          {"GIT_CONFIG_GLOBAL", "/dev/null"},
          {"GIT_TERMINAL_PROMPT", "0"}};
}

int GitFixture::git_status(const std::vector<std::string>& args, const std::string& cwd) const {
  auto r = run_git(args, cwd);
  // -1 means that the runner gave no result at all, which keeps it apart from an exit code of git
  // itself.
  return r ? r->exit_code : -1;
}

std::string GitFixture::git(const std::vector<std::string>& args, const std::string& cwd) const {
  auto r = run_git(args, cwd);
  if (!r) {
    ADD_FAILURE() << "git" << join_args(args) << ": " << r.error().message();
    return "";
  }
  // A non-zero exit is reported but does not stop the test; what git printed is still returned.
  if (!r->ok()) ADD_FAILURE() << "git" << join_args(args) << " failed: " << r->err;
  return r->out;
}

std::string GitFixture::make_remote(const std::string& name, const std::map<std::string, std::string>& files) {
  std::string bare = m_root + "/" + name + ".git";
  git({"init", "--quiet", "--bare", bare});
  commit_to(bare, "main", files);
  return bare;
}

std::string GitFixture::commit_to(const std::string& remote, const std::string& branch,
                                  const std::map<std::string, std::string>& files, const std::string& tag) {
  // The counter gives each commit its own folder: .scratch-0, then .scratch-1.
  std::string work = m_root + "/.scratch-" + std::to_string(m_scratch++);
  git({"init", "--quiet", work});
  git({"remote", "add", "origin", remote}, work);
  git({"fetch", "--quiet", "origin"}, work);
  // An existing branch is continued, a new one starts from main, and in a remote without main, as
  // make_remote() has just made it, the branch starts with no parent commit.
  if (git_status({"rev-parse", "--verify", "--quiet", "origin/" + branch}, work) == 0) {
    git({"checkout", "--quiet", "-B", branch, "origin/" + branch}, work);
  } else if (git_status({"rev-parse", "--verify", "--quiet", "origin/main"}, work) == 0) {
    git({"checkout", "--quiet", "-B", branch, "origin/main"}, work);
  } else {
    git({"checkout", "--quiet", "-B", branch}, work);
  }
  // Files are written over the checked-out ones, so paths that are not in the map keep their
  // content.
  for (const auto& [path, content] : files) {
    std::string full = work + "/" + path;
    EXPECT_TRUE(fs::make_dirs(fs::dir_name(full), 0755).has_value());
    write_file(full, content);
  }
  git({"add", "-A"}, work);
  // Without --allow-empty, an empty map or unchanged content would make the commit fail.
  git({"commit", "--quiet", "--allow-empty", "-m", "commit on " + branch}, work);
  if (!tag.empty()) git({"tag", tag}, work);
  git({"push", "--quiet", "origin", branch}, work);
  // Pushing the branch does not send a lightweight tag, so the tag needs its own push.
  if (!tag.empty()) git({"push", "--quiet", "origin", tag}, work);
  std::string id = git({"rev-parse", "HEAD"}, work);
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

}  // namespace tandaru::test
