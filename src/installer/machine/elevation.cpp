#include "installer/machine/elevation.hpp"

namespace tandaru::installer {

namespace {

// Length of the PowerShell single-quote character at s[i] (' or U+2018 to
// U+201B in UTF-8), 0 when there is none.
size_t quote_at(std::string_view s, size_t i) {
  if (s[i] == '\'') return 1;
  if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    auto c = static_cast<unsigned char>(s[i + 2]);
    if (c >= 0x98 && c <= 0x9B) return 3;
  }
  return 0;
}

// Doubles every quote character; fails on a double quote or control character.
Result<std::string> double_quotes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c < 0x20 || c == 0x7F) {
      return fail("refusing a double quote or control character in an elevated PowerShell command");
    }
    size_t q = quote_at(s, i);
    if (q > 0) {
      out.append(s.substr(i, q));
      out.append(s.substr(i, q));
      i += q;
      continue;
    }
    out += s[i++];
  }
  return out;
}

}  // namespace

Result<std::string> powershell_literal(std::string_view text) {
  auto inner = double_quotes(text);
  if (!inner) return inner.error();
  return "'" + *inner + "'";
}

Result<std::vector<std::string>> elevated_powershell_args(std::string_view command) {
  auto inner = double_quotes(command);
  if (!inner) return inner.error();
  return std::vector<std::string>{"-NoProfile", "-Command",
                                  "Start-Process -Verb RunAs -Wait -WindowStyle Hidden powershell -ArgumentList "
                                  "'-NoProfile','-WindowStyle','Hidden','-Command','" +
                                      *inner + "'"};
}

}  // namespace tandaru::installer
