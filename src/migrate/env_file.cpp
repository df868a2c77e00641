/*
 * Turns settings text into a key-to-value map line by line; the file variant only adds the
 * reading.
 */
#include "migrate/env_file.hpp"

#include "base/fs.hpp"
#include "base/text.hpp"

namespace tandaru::migrate {

EnvEntries parse_env_text(std::string_view content) {
  EnvEntries out;
  while (true) {
    size_t nl = content.find('\n');
    // On a last line without a line feed, `nl` is npos and substr takes all that is left.
    std::string line = text::trim_space(content.substr(0, nl));
    if (!line.empty() && line[0] != '#') {
      size_t eq = line.find('=');
      if (eq != std::string::npos) {
        std::string key = text::trim_space(std::string_view(line).substr(0, eq));
        std::string value = text::trim_space(std::string_view(line).substr(eq + 1));
        // Quotes are stripped from both ends without pairing: "\"a b'" gives "a b", and a value of
        // nothing but quotes becomes empty. Quotes in the middle stay.
        size_t first = value.find_first_not_of("\"'");
        value =
            first == std::string::npos ? std::string() : value.substr(first, value.find_last_not_of("\"'") - first + 1);
        out[key] = std::move(value);
      }
    }
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
  return out;
}

Result<EnvEntries> parse_env_file(const std::string& path) {
  auto content = fs::read_file(path);
  if (!content) return content.error();
  return parse_env_text(*content);
}

}  // namespace tandaru::migrate
