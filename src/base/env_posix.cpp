#include "base/env.hpp"

extern char** environ;

namespace tandaru {

extern const bool kEnvNamesIgnoreCase;
const bool kEnvNamesIgnoreCase = false;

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

std::optional<std::string> Env::home_dir() const {
  // An unset or empty HOME means the home folder is unknown; guessing one
  // from the password database could put state where the user does not expect.
  if (auto home = lookup("HOME"); home && !home->empty()) return home;
  return std::nullopt;
}

std::string Env::home_unknown_reason() { return "$HOME is not defined"; }

}  // namespace tandaru
