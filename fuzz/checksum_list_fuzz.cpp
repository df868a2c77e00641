// libFuzzer harness for the checksum list lookup. The first line of the input
// is the file name looked up, the rest the list. A found digest must be the
// first field of a line naming the file, in lower case.
//   scripts/fuzz 60 checksum_list_fuzz
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/sha256.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::string_view name = nl == std::string_view::npos ? input : input.substr(0, nl);
  std::string_view list = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  auto digest = tandaru::find_listed_digest(list, name);
  if (!digest) return 0;
  if (digest->empty()) std::abort();
  for (char c : *digest) {
    if (std::isspace(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) std::abort();
  }
  return 0;
}
