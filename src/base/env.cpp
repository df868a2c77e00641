#include "base/env.hpp"

extern char** environ;

namespace tandaru {

Env Env::from_process() {
  Env env;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    std::string entry(*p);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env.m_vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

std::optional<std::string> Env::lookup(const std::string& name) const {
  auto it = m_vars.find(name);
  if (it == m_vars.end()) return std::nullopt;
  return it->second;
}

std::string Env::get(const std::string& name) const { return lookup(name).value_or(""); }

std::vector<std::string> Env::to_envp() const {
  std::vector<std::string> out;
  out.reserve(m_vars.size());
  for (const auto& [k, v] : m_vars) {
    std::string entry = k;
    entry += '=';
    entry += v;
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<std::string> Env::home_dir() const {
  // An unset or empty HOME means the home folder is unknown; guessing one
  // from the password database could put state where the user does not expect.
  if (auto home = lookup("HOME"); home && !home->empty()) return home;
  return std::nullopt;
}

}  // namespace tandaru
