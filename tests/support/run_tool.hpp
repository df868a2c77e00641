#pragma once
// Runs build/tandaru as a user would: a clean environment with a temporary
// HOME, PATH with the stub programs first, and captured output.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tandaru::test {

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// After a failure the installer names the log of the run on a last line of
// its own: the output before that line, and the log's path (empty when the
// output ends otherwise).
struct LogPointer {
  std::string before;
  std::string path;
};
LogPointer split_log_pointer(const std::string& out);

class ToolRunner {
 public:
  ToolRunner();
  const std::string& home() const { return m_home.path(); }
  // The hosts file the tool writes to (a temp file, never the machine's).
  std::string hosts_file() const { return m_scratch / "hosts"; }
  std::string state_dir() const { return m_home.path() + "/.tandaru"; }
  // The environment of every run (for running the tool another way, under a
  // terminal say).
  const std::map<std::string, std::string>& env() const { return m_env; }
  // Sets (or, with nullopt, removes) a variable for every later run.
  void set_env(const std::string& name, std::optional<std::string> value);
  // Runs the tool with `args`; `input` is its standard input (empty by default).
  RunResult run(const std::vector<std::string>& args, const std::string& input = "", const std::string& cwd = "") const;
  // Runs any program with the same environment.
  RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
                        const std::string& cwd = "") const;

 private:
  TempDir m_home;
  TempDir m_scratch;
  std::map<std::string, std::string> m_env;
};

}  // namespace tandaru::test
