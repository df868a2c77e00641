// libFuzzer harness for the settings file parser (the user's config file is
// outside input). A text that parses must parse again to the same keys and
// values; a refused one gets an error naming its origin.
//   scripts/fuzz 60 settings_file_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/builtin_defaults.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto first = tandaru::parse_settings(text, "fuzz");
  if (!first) {
    if (first.error().message().rfind("fuzz: ", 0) != 0) std::abort();
    return 0;
  }
  auto again = tandaru::parse_settings(text, "fuzz");
  if (!again || *again != *first) std::abort();
  return 0;
}
