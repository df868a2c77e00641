/*
 * Turns JSON text into ordered values and parse exceptions into Errors, and gives decoders the
 * type names and key comparison they need. The two parsers differ in what they accept after the
 * first value: one refuses further text, the other ignores it.
 */
#include "addon/json_decode.hpp"

#include <sstream>

namespace tandaru::addon {

namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string clean_message(const std::string& what) {
  // Cuts through the first "] "; a message without that prefix is returned whole.
  if (!what.empty() && what[0] == '[') {
    auto end = what.find("] ");
    if (end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

}  // namespace

Result<nlohmann::ordered_json> parse_json_document(std::string_view text) {
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(clean_message(e.what()));
  }
}

Result<nlohmann::ordered_json> parse_first_json_value(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    nlohmann::ordered_json j;
    in >> j;
    return j;
  } catch (const nlohmann::json::exception& e) {
    // Blank input also lands here, and is told apart from malformed JSON by the short message
    // "EOF".
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail("EOF");
    return fail(clean_message(e.what()));
  }
}

std::string json_type_name(const nlohmann::ordered_json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

bool json_key_matches(std::string_view key, std::string_view field) {
  // Two positions are needed because a folded character can take two or three bytes of `key` but
  // one of `field`.
  size_t i = 0, k = 0;
  while (i < key.size() && k < field.size()) {
    char want = field[k];
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (c != static_cast<unsigned char>(want)) return false;
      ++i;
    }
    ++k;
  }
  // Both must be used up, so neither "nam" nor "names" matches "name".
  return i == key.size() && k == field.size();
}

}  // namespace tandaru::addon
