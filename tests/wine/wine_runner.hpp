#pragma once
// Runs the Windows build (tandaru.exe) under Wine as a user on Windows would:
// %USERPROFILE% a temporary folder, PATH with the Windows stand-ins
// (rundll32.exe, git.exe) first, captured output. Wine puts its own
// USERPROFILE, PATH, PATHEXT, TEMP and TMP in every Windows process, so the
// runner starts the tool through with_env.exe (tests/windows), which sets
// them from TANDARU_WINE_SET_<NAME>; every other variable passes through Wine
// unchanged. Files of the run are Unix paths here and Z:\ paths to the tool.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

namespace tandaru::test {

// The path on Wine's drive Z: (the Unix root) for the Unix path `path`.
std::string windows_path(const std::string& path);
// The Unix path a path on drive Z: stands for (either slash); any other text
// unchanged.
std::string unix_path(const std::string& path);

class WineRunner {
 public:
  WineRunner();
  // The user's home folder (%USERPROFILE%) as a Unix path.
  const std::string& home() const { return m_home.path(); }
  std::string state_dir() const { return m_home.path() + "/.tandaru"; }
  // Sets (or, with nullopt, removes) a variable of the tool's environment
  // for every later run.
  void set_env(const std::string& name, std::optional<std::string> value);
  // Runs the Windows build with `args`; `input` is its standard input and
  // `cwd` a Unix folder.
  RunResult run(const std::vector<std::string>& args, const std::string& input = "", const std::string& cwd = "") const;
  // Runs another Windows executable (a Unix path) the same way.
  RunResult run_exe(const std::string& exe, const std::vector<std::string>& args, const std::string& input = "",
                    const std::string& cwd = "") const;

 private:
  TempDir m_home;
  TempDir m_scratch;
  std::map<std::string, std::string> m_windows_env;
  std::map<std::string, std::string> m_unix_env;
};

}  // namespace tandaru::test
