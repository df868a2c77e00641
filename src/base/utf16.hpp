#pragma once
// UTF-8, the encoding of every text inside the program, and UTF-16, the
// encoding of Windows' wide functions. A byte sequence that is not UTF-8,
// and a lone surrogate in UTF-16, become U+FFFD.
#include <string>
#include <string_view>

namespace tandaru {

std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace tandaru
