// libFuzzer harness for template extraction: arbitrary bytes are opened as a
// ZIP archive and unpacked into a fresh folder. Nothing may appear beside the
// target folder, and no symbolic link may be created.
//   scripts/fuzz 60 addon_archive_fuzz
// Seeds, found problems included, are kept in fuzz/corpus/addon_archive_fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "addon/addon_manager.hpp"

namespace fs = std::filesystem;

namespace {
fs::path g_base;
void remove_base() {
  std::error_code ec;
  fs::remove_all(g_base, ec);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path base = [] {
    char tmpl[] = "/tmp/addon-archive-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    g_base = tmpl;
    std::atexit(remove_base);
    return g_base;
  }();
  const fs::path outer = base / "outer";
  const fs::path target = outer / "a" / "target";
  fs::remove_all(outer);
  fs::create_directories(target);

  tandaru::Settings settings;
  std::ostringstream out;
  std::istringstream in;
  tandaru::addon::AddonManager manager(nullptr, settings, out, in);
  (void)manager.extract_archive(std::string(reinterpret_cast<const char*>(data), size), target.string(), nullptr);

  // Only the target folder may have gained anything.
  for (const auto& e : fs::recursive_directory_iterator(outer)) {
    const fs::path& p = e.path();
    bool inside = p.string().rfind(target.string() + "/", 0) == 0;
    bool on_the_way = p == outer / "a" || p == target;
    if (!inside && !on_the_way) std::abort();
    if (fs::is_symlink(fs::symlink_status(p))) std::abort();
    if ((fs::status(p).permissions() & (fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit)) !=
        fs::perms::none) {
      std::abort();
    }
  }
  return 0;
}
