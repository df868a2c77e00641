/*
 * Turns KEY=VALUE text into a map and looks single keys up in it, reading the files again on each
 * lookup.
 */
#include "installer/env_file.hpp"

#include "base/fs.hpp"
#include "base/text.hpp"
#include "installer/release.hpp"
#include "installer/session.hpp"

namespace tandaru::installer {

std::map<std::string, std::string> parse_env_content(const std::string& text) {
  std::map<std::string, std::string> values;
  size_t start = 0;
  // With "<=" a text ending in a line feed gives one last empty line, which is skipped below.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text::trim_space(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Only the first "=" splits: "A = b=c" stores "b=c" under "A".
    values[text::trim_space(std::string_view(line).substr(0, eq))] =
        text::trim_space(std::string_view(line).substr(eq + 1));
  }
  return values;
}

std::string env_value(const Session& s, const std::string& key, const std::string& fallback) {
  for (const char* name : {release::kEnvFile, release::kEnvExample}) {
    auto text = fs::read_file(fs::join(s.workdir(), name));
    if (!text) continue;
    auto values = parse_env_content(*text);
    auto it = values.find(key);
    // An empty value in .env does not count as set, so the search goes on to .env.example.
    if (it != values.end() && !it->second.empty()) return it->second;
  }
  return fallback;
}

}  // namespace tandaru::installer
