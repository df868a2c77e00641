#pragma once
// JSON reading for the addon API and the manifest: member names match without
// regard to letter case, the last matching member wins, and parse failures
// become Errors.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tandaru::addon {

// The whole text must be one JSON value.
Result<nlohmann::ordered_json> parse_json_document(std::string_view text);
// Reads the first JSON value of the text; anything after it is ignored.
Result<nlohmann::ordered_json> parse_first_json_value(std::string_view text);

// "string", "number", "bool", "array", "object" or "null".
std::string json_type_name(const nlohmann::ordered_json& v);

// True when `key` names the member `field` (lower-case ASCII), letter case
// folded; the Kelvin sign and the long s fold to k and s.
bool json_key_matches(std::string_view key, std::string_view field);

}  // namespace tandaru::addon
