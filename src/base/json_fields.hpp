#pragma once
// Small readers for the members of JSON state files.
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.hpp"

namespace tandaru::json_fields {

// Reads `key` of `obj` into `out` when it is a string; an absent or null
// member leaves `out` unchanged, any other type is an error.
Status read_string(const nlohmann::json& obj, const char* key, std::string& out);

}  // namespace tandaru::json_fields
