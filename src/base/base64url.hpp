#pragma once
// Base64url (the URL-safe alphabet with '-' and '_') without padding.
#include <optional>
#include <string>
#include <string_view>

namespace tandaru::base64url {

std::string encode(std::string_view data);

// Strict: any character outside the alphabet (including '=') fails, as does
// a length that no encoding produces.
std::optional<std::string> decode(std::string_view text);

}  // namespace tandaru::base64url
