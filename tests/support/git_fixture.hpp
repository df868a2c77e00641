#pragma once
// Real git against local bare repositories made by the test, with a fixed
// identity and without the user's or the system's git configuration.
#include <map>
#include <string>
#include <vector>

namespace tandaru::test {

class GitFixture {
 public:
  // Repositories and scratch clones go below `root`.
  explicit GitFixture(std::string root);

  // Variables that give git an identity and no outside configuration; add
  // them to the tool's environment too.
  static std::map<std::string, std::string> env();

  // Runs git in `cwd`; a failing call fails the test. Returns standard output.
  std::string git(const std::vector<std::string>& args, const std::string& cwd = "") const;
  // Like git(), but returns the exit status and does not fail the test.
  int git_status(const std::vector<std::string>& args, const std::string& cwd = "") const;

  // A bare repository <root>/<name>.git whose branch main holds `files`.
  std::string make_remote(const std::string& name, const std::map<std::string, std::string>& files);
  // Commits `files` to `branch` of `remote` (a new branch starts from main)
  // and pushes it, with a lightweight tag when `tag` is given. Returns the
  // commit id.
  std::string commit_to(const std::string& remote, const std::string& branch,
                        const std::map<std::string, std::string>& files, const std::string& tag = "");

 private:
  std::string m_root;
  int m_scratch = 0;
};

}  // namespace tandaru::test
