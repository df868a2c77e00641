/*
 * Reads an optional text member; find gives end for a value that is no object, so that counts as
 * absent too.
 */
#include "base/json_fields.hpp"

#include <fmt/format.h>

namespace tandaru::json_fields {

Status read_string(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(fmt::format("member \"{}\" is not a string", key));
  out = it->get<std::string>();
  return {};
}

}  // namespace tandaru::json_fields
