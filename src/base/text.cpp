/*
 * Checks, splits, pads and escapes text that may hold broken UTF-8. The code-point functions rest
 * on decode: space_at adds the white-space test to it, and quote, trim_space, fields and pad_right
 * step through the text with one or both, moving on by a single byte where nothing decodes. The
 * masking, case, line, host-name and integer functions look at bytes alone. No state is shared, so
 * calls may come in any order.
 */
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>

namespace tandaru::text {

namespace {

// Decodes the UTF-8 sequence at s[i]. Returns false for an invalid or
// truncated sequence, overlong forms and surrogates included.
bool decode(std::string_view s, size_t i, char32_t* cp, size_t* len) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // The index is not checked here, so callers must pass i < s.size().
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    *cp = b0;
    *len = 1;
    return true;
  }
  size_t n = 0;
  char32_t value = 0;
  // The smallest code point that needs this many bytes; a smaller result means an overlong form.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    value = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    value = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    value = b0 & 0x07;
    min = 0x10000;
  } else {
    return false;
  }
  if (i + n > s.size()) return false;
  for (size_t k = 1; k < n; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return false;
    value = (value << 6) | (b & 0x3F);
  }
  // E2 82 AC builds 0x2, 0x82, then 0x20AC and passes. C0 80 builds 0, below its minimum 0x80, and
  // is refused.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *cp = value;
  *len = n;
  return true;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Code points shown as they are inside quotes: everything but control and
// format characters, separators other than the ASCII blank, private-use and
// non-characters.
bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c != ' ' && is_unicode_space(c)) return false;
  if (c == 0xAD || c == 0x61C || c == 0x180E || c == 0xFEFF) return false;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064)) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  // The mask drops the plane number and the lowest bit, so the last two code points of each plane
  // match: 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    size_t len = 1;
    // Only one byte is escaped before decoding resumes, so a valid character right after a broken
    // sequence is kept. A cut-off E2 82 becomes \xe2\x82.
    if (!decode(s, i, &c, &len)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (is_printable(c)) {
      out.append(s.substr(i, len));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
          } else if (c < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

bool space_at(std::string_view s, size_t i, size_t* len) {
  char32_t c = 0;
  size_t n = 1;
  // On false, len is left as it was. As in decode, i must lie inside the text.
  if (!decode(s, i, &c, &n) || !is_unicode_space(c)) return false;
  *len = n;
  return true;
}

std::string trim_space(std::string_view s) {
  size_t begin = 0;
  size_t len = 0;
  while (begin < s.size() && space_at(s, begin, &len)) begin += len;
  // Scan forward so that multi-byte spaces at the end are recognised.
  size_t end = begin;
  size_t i = begin;
  while (i < s.size()) {
    if (space_at(s, i, &len)) {
      i += len;
    } else {
      char32_t c = 0;
      size_t n = 1;
      if (!decode(s, i, &c, &n)) n = 1;
      i += n;
      // The end moves only past non-space, so inner blanks stay and trailing ones drop: " a b "
      // has begin 1 and end 4, giving "a b". A blank text leaves end at begin.
      end = i;
    }
  }
  return std::string(s.substr(begin, end - begin));
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  size_t i = 0;
  size_t len = 0;
  while (i < s.size()) {
    if (space_at(s, i, &len)) {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied before the next word.
      word.clear();
      i += len;
    } else {
      // Going bytewise cannot split a character: a continuation byte never decodes by itself, so
      // no space is found inside one.
      word += s[i];
      ++i;
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

std::string pad_right(std::string_view s, size_t width) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    size_t n = 1;
    if (!decode(s, i, &c, &n)) n = 1;
    i += n;
    // Counts code points, not bytes or screen columns. "é" is two bytes but counts once, so width
    // 3 adds two blanks. An undecodable byte counts as one.
    ++count;
  }
  std::string out(s);
  if (count < width) out.append(width - count, ' ');
  return out;
}

bool parse_int(std::string_view s, std::int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::uint64_t magnitude = 0;
  // Parsing as unsigned refuses a second sign, so "+-5" fails. Digits that overflow or are
  // followed by anything else fail too, leaving out untouched.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  constexpr std::uint64_t kMaxValue = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    // The negative range reaches one further: 9223372036854775808 is accepted only with a minus,
    // and is mapped straight to INT64_MIN because that magnitude does not fit the signed type
    // before negation.
    if (magnitude > kMaxValue + 1) return false;
    *out = magnitude == kMaxValue + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  } else {
    if (magnitude > kMaxValue) return false;
    *out = static_cast<std::int64_t>(magnitude);
  }
  return true;
}

namespace {

std::string masked(std::string_view s, bool keep_line_feed) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t' && (c != '\n' || !keep_line_feed)) || c == 0x7f) {
      // In UTF-8 the C1 controls are C2 followed by 80 to 9F. Both bytes become one "?", hence the
      // extra step: C2 9B gives "?", while "é" (C3 A9) passes through.
      out += '?';
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out += '?';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string printable(std::string_view s) { return masked(s, /*keep_line_feed=*/true); }

std::string printable_line(std::string_view s) { return masked(s, /*keep_line_feed=*/false); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::vector<std::string_view> split_lines(std::string_view s) {
  // The views point into the caller's text, which must outlive them. An empty text gives one empty
  // line.
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t end = s.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

namespace {
bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
}  // namespace

bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  bool last_all_digits = false;
  // Equality is allowed so that a trailing dot is seen as an empty label: "a." comes round with
  // start 2 and is refused.
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), is_label_char)) return false;
    last_all_digits = std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
    start = end + 1;
  }
  return !last_all_digits;
}

}  // namespace tandaru::text
