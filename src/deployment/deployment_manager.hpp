#pragma once
// `deployment init` (template working copy, answers, generated client files)
// and `deployment build` (per project: update the working copy, run its build
// script, build, tag and push the image, optionally tag the sources).
//
// All outside work goes through `git`, `docker` and `bash` as child programs
// that share our terminal. The manager keeps its own notion of the current
// folder: "changing into" a project folder sets the folder the children run
// in, so the process's own working directory never changes.
#include <ctime>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/app_context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/term.hpp"
#include "deployment/build_config.hpp"

namespace tandaru::deployment {

struct BuildRequest {
  std::string config_path;
  bool skip_push = false;
  std::string suffix;    // build only the target with this image suffix
  std::string from_tag;  // check out this existing tag in every project
  std::string new_tag;   // image version and git tag to create
};

class DeploymentManager {
 public:
  struct Options {
    Env env;  // PATH for program lookup, HOME
    std::shared_ptr<ProcessRunner> runner;
    std::ostream* out = nullptr;  // null: standard output
    std::istream* in = nullptr;   // null: standard input
    std::string template_repository_url;
    std::string cwd;                     // empty: the process's current folder
    std::function<std::tm()> local_now;  // empty: the local time now
  };

  explicit DeploymentManager(Options options);
  static DeploymentManager from_context(AppContext& ctx);

  Status init();
  Status build(const BuildRequest& request);

  Status clone_or_pull_with_branch(const std::string& path, const std::string& url, const std::string& branch);
  Status clone_or_pull_with_tag(const std::string& path, const std::string& url, const std::string& tag);
  // Runs `program` in the current folder with our terminal; a program that
  // cannot start or ends with a non-zero status is an error.
  Status run_command(const std::string& program, const std::vector<std::string>& args);
  Status create_and_push_git_tag(const std::string& tag, const std::string& image_ref);
  // The next date-based version among the current project's tags; never fails.
  std::string generate_version_tag();

  const std::string& current_dir() const { return m_cwd; }

 private:
  Result<std::string> start_dir();
  Status change_dir(const std::string& path);
  std::string resolve(const std::string& path) const;
  Result<std::string> read_answer(const std::string& prompt, std::optional<std::string> (*check)(const std::string&));
  Status build_target(const BuildConfig& config, const BuildTarget& target, size_t index, const BuildRequest& request,
                      const std::string& start);

  Options m_opt;
  std::ostream* m_out;
  term::LineReader m_reader;  // one reader serves every question
  std::string m_cwd;
};

}  // namespace tandaru::deployment
