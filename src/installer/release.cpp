/*
 * Tests a folder's release files: whether the example environment file exists, and whether the
 * compose file can be read and contains the local TLS marker.
 */
#include "installer/release.hpp"

#include "base/fs.hpp"

namespace tandaru::installer::release {

bool holds_installation(const std::string& dir) { return fs::exists(fs::join(dir, kEnvExample)); }

bool compose_supports_local_tls(const std::string& dir) {
  auto text = fs::read_file(fs::join(dir, kComposeFile));
  return text && text->find(kLocalTlsMarker) != std::string::npos;
}

}  // namespace tandaru::installer::release
