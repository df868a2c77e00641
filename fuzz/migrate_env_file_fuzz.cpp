// libFuzzer harness for the migrate settings file parser and the quoting
// used in its error messages. Keys come out trimmed, values without quote
// characters at either end (a blank inside the quotes stays), neither with a
// line feed; a quoted text is wrapped in double quotes and holds no raw
// control characters.
//   scripts/fuzz 60 migrate_env_file_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "migrate/env_file.hpp"

namespace {

bool has_edge_blank(const std::string& s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  return !s.empty() && (blank(s.front()) || blank(s.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto& [key, value] : tandaru::migrate::parse_env_text(input)) {
    if (has_edge_blank(key)) std::abort();
    if (key.find('\n') != std::string::npos || value.find('\n') != std::string::npos) std::abort();
    if (!value.empty() &&
        (value.front() == '"' || value.front() == '\'' || value.back() == '"' || value.back() == '\'')) {
      std::abort();
    }
  }
  std::string quoted = tandaru::text::quote(input);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
  for (char c : quoted) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) std::abort();
  }
  return 0;
}
