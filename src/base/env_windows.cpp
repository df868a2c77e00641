#include "base/env.hpp"
#include "base/win32.hpp"

namespace tandaru {

extern const bool kEnvNamesIgnoreCase;
const bool kEnvNamesIgnoreCase = true;

Env Env::from_process() {
  Env env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return env;
  for (const wchar_t* p = block; *p != L'\0';) {
    std::wstring_view entry(p);
    p += entry.size() + 1;
    // Names such as "=C:" (a drive's current folder) begin with "=".
    auto eq = entry.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    env.m_vars.emplace(win32::narrow(entry.substr(0, eq)), win32::narrow(entry.substr(eq + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

std::optional<std::string> Env::home_dir() const {
  // An unset or empty USERPROFILE means the home folder is unknown; no
  // other variable or system query stands in for it.
  if (auto home = lookup("USERPROFILE"); home && !home->empty()) return home;
  return std::nullopt;
}

std::string Env::home_unknown_reason() { return "%userprofile% is not defined"; }

}  // namespace tandaru
