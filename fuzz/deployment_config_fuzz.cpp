// libFuzzer harness for the inputs of `deployment build`: the build
// configuration file and the tag listing the next version is computed from.
// Parsing must never throw or crash; a next version is always the base, a
// dot and a positive number.
//   scripts/fuzz 60 deployment_config_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "deployment/build_config.hpp"
#include "deployment/version_tag.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  auto config = tandaru::deployment::parse_build_config(input);
  if (!config && config.error().message().empty()) std::abort();

  const std::string base = "2026.05.4";
  std::string next = tandaru::deployment::next_version(base, input);
  if (next.rfind(base + ".", 0) != 0) std::abort();
  std::string n = next.substr(base.size() + 1);
  if (n.empty() || n[0] == '0' || n.find_first_not_of("0123456789") != std::string::npos) std::abort();
  return 0;
}
