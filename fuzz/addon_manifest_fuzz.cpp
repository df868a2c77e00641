// libFuzzer harness for the addon manifest reader and its length rules. A
// manifest that passes validation must really keep the limits.
//   scripts/fuzz 60 addon_manifest_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "addon/manifest.hpp"
#include "base/text.hpp"

using tandaru::text::trim_space;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = tandaru::addon::parse_manifest(text);
  if (!m) return 0;
  if (!tandaru::addon::validate_manifest(*m)) return 0;
  if (trim_space(m->addon_key).size() > 12 || trim_space(m->name).size() > 40 || m->description.size() > 255) {
    std::abort();
  }
  for (const auto* section : {&m->actions, &m->apis, &m->scripts, &m->views, &m->forms}) {
    if (!*section) continue;
    for (const auto& [key, cfg] : **section) {
      if (trim_space(cfg.name).size() > 50 || trim_space(cfg.description).size() > 255) std::abort();
    }
  }
  // Trimming is idempotent.
  if (trim_space(trim_space(m->name)) != trim_space(m->name)) std::abort();
  return 0;
}
