#include "wine/wine_runner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/env.hpp"
#include "base/process.hpp"

namespace tandaru::test {

namespace {

// Wine starts its helper programs (services.exe, winedevice.exe) with the
// first Windows program of a prefix, and they inherit that program's standard
// handles: a captured run would wait for the end of output as long as they
// live. So a test process starts them first with its output discarded, under
// a server that keeps them a minute past the last program (scripts/test keeps
// one for the whole run).
void start_wine_helpers(const std::map<std::string, std::string>& env) {
  static std::once_flag once;
  std::call_once(once, [&env] {
    SystemProcessRunner runner{Env(env)};
    for (const auto& [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"/usr/bin/wineserver", {"-p60"}}, {"/usr/lib/wine/wine64", {"cmd", "/c", "exit"}}}) {
      Command cmd;
      cmd.program = program;
      cmd.args = args;
      cmd.stdin_data = "";
      cmd.out = Stream::kNull;
      cmd.err = Stream::kNull;
      (void)runner.run(cmd);
    }
  });
}

// The variables Wine overrides in every Windows process.
bool wine_sets_itself(const std::string& name) {
  for (const char* n : {"USERPROFILE", "PATH", "PATHEXT", "TEMP", "TMP"}) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

std::string windows_path(const std::string& path) {
  std::string out = "Z:" + std::filesystem::absolute(path).lexically_normal().string();
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string unix_path(const std::string& path) {
  if (path.size() < 3 || (path[0] != 'Z' && path[0] != 'z') || path[1] != ':' || (path[2] != '\\' && path[2] != '/')) {
    return path;
  }
  std::string out = path.substr(2);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

WineRunner::WineRunner() {
  Env here = Env::from_process();
  const std::string prefix = here.get("WINEPREFIX");
  if (prefix.empty()) {
    ADD_FAILURE() << "WINEPREFIX is not set: the tests of the Windows build share one Wine prefix that "
                     "scripts/test (TANDARU_TEST_WINDOWS=1) prepares";
  }
  std::filesystem::create_directories(m_scratch / "unix-home");
  m_unix_env = {{"WINEPREFIX", prefix},
                {"WINEDEBUG", "-all"},
                {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                {"PATH", "/usr/bin:/bin"},
                {"HOME", m_scratch / "unix-home"},
                // Wine reads the Unix environment and the command line in
                // the locale's character set.
                {"LANG", "C.UTF-8"}};
  start_wine_helpers(m_unix_env);
  m_windows_env = {{"USERPROFILE", windows_path(m_home.path())},
                   {"PATH", windows_path(TANDARU_WINDOWS_STUB_DIR) + ";C:\\windows\\system32;C:\\windows"},
                   {"TANDARU_DEFAULTS_FILE", windows_path(std::string(TANDARU_SOURCE_DIR) + "/config/defaults.yaml")},
                   {"NO_COLOR", "1"}};
  // No run may reach the hosts file of the Wine prefix.
  write_file(m_scratch / "hosts", "127.0.0.1 localhost\n");
  m_windows_env["TANDARU_HOSTS_FILE"] = windows_path(m_scratch / "hosts");
}

void WineRunner::set_env(const std::string& name, std::optional<std::string> value) {
  if (value) {
    m_windows_env[name] = *value;
  } else {
    m_windows_env.erase(name);
  }
}

RunResult WineRunner::run(const std::vector<std::string>& args, const std::string& input,
                          const std::string& cwd) const {
  return run_exe(TANDARU_WINDOWS_EXE, args, input, cwd);
}

RunResult WineRunner::run_exe(const std::string& exe, const std::vector<std::string>& args, const std::string& input,
                              const std::string& cwd) const {
  std::map<std::string, std::string> env = m_unix_env;
  // A removed USERPROFILE or PATH must not fall back to Wine's own.
  std::string unset;
  for (const char* name : {"USERPROFILE", "PATH"}) {
    if (m_windows_env.count(name) == 0) unset += (unset.empty() ? "" : ",") + std::string(name);
  }
  for (const auto& [name, value] : m_windows_env) {
    if (wine_sets_itself(name)) {
      env["TANDARU_WINE_SET_" + name] = value;
    } else {
      env[name] = value;
    }
  }
  if (!unset.empty()) env["TANDARU_WINE_UNSET"] = unset;
  SystemProcessRunner runner{Env(env)};
  Command cmd;
  cmd.program = "/usr/lib/wine/wine64";
  cmd.args = {std::string(TANDARU_WINDOWS_STUB_DIR) + "/with_env.exe", windows_path(exe)};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.cwd = cwd.empty() ? m_scratch.path() : cwd;
  cmd.stdin_data = input;
  cmd.out = Stream::kCapture;
  cmd.err = Stream::kCapture;
  auto r = runner.run(cmd);
  RunResult out;
  if (!r) {
    out.err = r.error().message();
    return out;
  }
  out.exit_code = r->exit_code;
  out.out = std::move(r->out);
  out.err = std::move(r->err);
  return out;
}

}  // namespace tandaru::test
