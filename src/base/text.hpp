#pragma once
// Small text helpers with the exact rules the tool's messages rely on.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tandaru::text {

// The text in double quotes with backslash escapes: \" and \\, \a \b \f \n
// \r \t \v, other control characters and bytes that are not valid UTF-8 as
// \xNN, non-printing code points as \uNNNN; printable UTF-8 is kept.
std::string quote(std::string_view s);

// Text from outside (a server, a file name) made safe to print: control
// characters, C0 and DEL as well as the C1 range (U+0080-U+009F), become
// "?" so that the text cannot move the cursor or recolour the terminal; tab
// and line feed stay.
std::string printable(std::string_view s);
// The same for a value shown on one line of its own (a name in a listing):
// a line feed becomes "?" as well.
std::string printable_line(std::string_view s);

// True for the white-space code point starting at s[i]; `len` receives its
// length in bytes. ASCII white space, U+0085, U+00A0 and the Unicode space
// separators count.
bool space_at(std::string_view s, size_t i, size_t* len);

// `s` with the ASCII letters A-Z in lower case; other bytes are kept.
std::string ascii_lower(std::string_view s);
// True when `a` and `b` differ at most in the letter case of ASCII letters.
bool equal_ignoring_case(std::string_view a, std::string_view b);

// `s` without white space at both ends.
std::string trim_space(std::string_view s);

// The words of `s` separated by runs of white space (none for a blank text).
std::vector<std::string> fields(std::string_view s);

// `s` padded on the right with blanks to `width` code points; longer texts
// are not cut.
std::string pad_right(std::string_view s, size_t width);

// The lines of `s` split at each "\n", without it; the part after the last
// line feed is the last line (empty when `s` ends with one).
std::vector<std::string_view> split_lines(std::string_view s);

// A DNS host name: dot-separated labels of 1 to 63 ASCII letters, digits and
// hyphens, no label starting or ending with a hyphen, at most 253 characters,
// the last label not all digits.
bool is_host_name(std::string_view name);

// Parses a decimal integer with an optional leading sign that fits 64 bits;
// false for anything else (blanks included).
bool parse_int(std::string_view s, std::int64_t* out);

}  // namespace tandaru::text
