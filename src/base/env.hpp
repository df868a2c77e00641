#pragma once
// A snapshot of the process environment that is passed down instead of
// calling getenv everywhere; tests build one by hand.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tandaru {

// The order of variable names: byte order on POSIX systems; on Windows,
// where "Path" and "PATH" name one variable, without regard to ASCII case.
struct EnvNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

class Env {
 public:
  Env() = default;
  explicit Env(const std::map<std::string, std::string>& vars) : m_vars(vars.begin(), vars.end()) {}
  static Env from_process();

  // The value, or nullopt when the variable is not set at all.
  std::optional<std::string> lookup(const std::string& name) const;
  // The value, or "" when unset.
  std::string get(const std::string& name) const;
  void set(const std::string& name, std::string value) { m_vars[name] = std::move(value); }
  void unset(const std::string& name) { m_vars.erase(name); }
  const std::map<std::string, std::string, EnvNameLess>& vars() const { return m_vars; }
  // NAME=VALUE strings for a child process.
  std::vector<std::string> to_envp() const;

  // The user's home directory: $HOME, on Windows %USERPROFILE%; nullopt
  // when that is unset or empty.
  std::optional<std::string> home_dir() const;
  // Why home_dir() found none, in the words of the system's side:
  // "$HOME is not defined", on Windows "%userprofile% is not defined".
  static std::string home_unknown_reason();

 private:
  std::map<std::string, std::string, EnvNameLess> m_vars;
};

}  // namespace tandaru
