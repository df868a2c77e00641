#pragma once
// The KEY=VALUE settings file of the migrate commands (--env-path).
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tandaru::migrate {

using EnvEntries = std::map<std::string, std::string>;

// Parses the text of a settings file: lines are split at line feeds and
// trimmed; blank lines, lines starting with '#' and lines without '=' are
// skipped; the key is the trimmed text before the first '=', the value the
// trimmed text after it without any leading or trailing quote characters
// (" and '). A later key wins. No escapes, no expansion, no "export".
EnvEntries parse_env_text(std::string_view content);

// Reads and parses a settings file; a read error is returned unchanged.
Result<EnvEntries> parse_env_file(const std::string& path);

}  // namespace tandaru::migrate
