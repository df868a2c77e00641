#pragma once
// The addon manifest (index.json) and its length rules.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tandaru::addon {

// An entry of one of the named sections (actions, apis, scripts, views, forms).
struct NamedConfig {
  std::string name;
  std::string description;
};

// A section as found in the file: entries in document order. Absent or null
// sections are std::nullopt.
using Section = std::optional<std::vector<std::pair<std::string, NamedConfig>>>;

struct Manifest {
  std::string addon_key;
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::string license;
  Section actions;
  Section apis;
  Section scripts;
  Section views;
  Section forms;
};

// Parses index.json. Member names match without regard to letter case; when a
// member appears more than once the last one wins. Unknown members are
// ignored; null leaves a field empty. A value of the wrong type is an error.
Result<Manifest> parse_manifest(std::string_view text);

// Passes when the trimmed value is empty or at most `limit` bytes long, else
// fails with "<label> max length is <limit> characters".
Status validate_text_field(const std::string& value, const std::string& label, size_t limit);

// Checks name (50) and description (255) of every entry of a section.
Status validate_named_configs(const std::vector<std::pair<std::string, NamedConfig>>& section,
                              const std::string& section_name);

// The length rules of a parsed manifest, first failure wins.
Status validate_manifest(const Manifest& m);

// index.json of an addon folder checked against the rules above.
Status validate_addon(const std::string& folder);

// The addon key, lower-cased and not trimmed; an empty key is an error.
Result<std::string> get_addon_key(const std::string& folder);

}  // namespace tandaru::addon
