#pragma once
// A snapshot of the process environment that is passed down instead of
// calling getenv everywhere; tests build one by hand.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tandaru {

class Env {
 public:
  Env() = default;
  explicit Env(std::map<std::string, std::string> vars) : m_vars(std::move(vars)) {}
  static Env from_process();

  // The value, or nullopt when the variable is not set at all.
  std::optional<std::string> lookup(const std::string& name) const;
  // The value, or "" when unset.
  std::string get(const std::string& name) const;
  void set(const std::string& name, std::string value) { m_vars[name] = std::move(value); }
  void unset(const std::string& name) { m_vars.erase(name); }
  const std::map<std::string, std::string>& vars() const { return m_vars; }
  // NAME=VALUE strings for a child process.
  std::vector<std::string> to_envp() const;

  // The user's home directory from $HOME; nullopt when unset or empty.
  std::optional<std::string> home_dir() const;

 private:
  std::map<std::string, std::string> m_vars;
};

}  // namespace tandaru
