/*
 * Orders, looks up and lists the variables of an Env. Lookups go through EnvNameLess, the map's
 * comparator, so the system's rule on case applies without special handling.
 */
#include "base/env.hpp"

#include <algorithm>

namespace tandaru {

// Defined by the system's side: whether variable names ignore case.
extern const bool kEnvNamesIgnoreCase;

bool EnvNameLess::operator()(const std::string& a, const std::string& b) const {
  if (!kEnvNamesIgnoreCase) return a < b;
  // Folds only a to z, so UTF-8 bytes outside ASCII compare unchanged. "Path" and "PATH" are then
  // neither less than the other and share one map key.
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return upper(x) < upper(y); });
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

}  // namespace tandaru
