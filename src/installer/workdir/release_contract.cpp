/*
 * Tests folder names and folders against the release contract by pattern match, file presence and
 * text search.
 */
#include "installer/workdir/release_contract.hpp"

#include <re2/re2.h>

#include "base/fs.hpp"

namespace tandaru::installer::release {

bool is_dated_release_name(std::string_view name) {
  // Static, so the pattern is compiled on the first call and reused afterwards.
  static const RE2 kPattern(kDatedReleasePattern);
  return RE2::FullMatch(name, kPattern);
}

bool holds_installation(const std::string& dir) { return fs::exists(fs::join(dir, kEnvExample)); }

bool compose_supports_local_tls(const std::string& dir) {
  auto text = fs::read_file(fs::join(dir, kComposeFile));
  return text && text->find(kLocalTlsMarker) != std::string::npos;
}

}  // namespace tandaru::installer::release
