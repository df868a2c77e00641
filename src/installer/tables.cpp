#include "installer/tables.hpp"

#include <re2/re2.h>

namespace tandaru::installer {

const std::map<std::string, int>& image_size_mb() {
  static const std::map<std::string, int> sizes{{"minio", 175},    {"minio-init", 85}, {"postgres", 438},
                                                {"keycloak", 443}, {"mailpit", 34},    {"redis", 39}};
  return sizes;
}

const std::set<std::string>& storage_services() {
  static const std::set<std::string> services{"minio", "minio-init"};
  return services;
}

bool is_release_name(std::string_view name) {
  static const RE2 pattern(kReleaseNamePattern);
  return RE2::FullMatch(name, pattern);
}

// The published digests of the release files have to be filled in from the
// release's own checksum publication; until then downloads are refused.
const std::vector<MkcertArtifact>& mkcert_digests() {
  static const std::vector<MkcertArtifact> table{
      {"mkcert-v1.4.4-windows-amd64.exe", ""}, {"mkcert-v1.4.4-linux-amd64", ""},  {"mkcert-v1.4.4-linux-arm64", ""},
      {"mkcert-v1.4.4-darwin-amd64", ""},      {"mkcert-v1.4.4-darwin-arm64", ""},
  };
  return table;
}

std::string mkcert_artifact_name(const std::string& os, const std::string& arch) {
  std::string name = std::string("mkcert-") + kMkcertVersion + "-" + os + "-" + arch;
  if (os == "windows") name += ".exe";
  return name;
}

std::optional<std::string> mkcert_digest(const std::string& artifact) {
  for (const auto& a : mkcert_digests()) {
    if (artifact != a.name) continue;
    std::string digest = a.sha256;
    if (digest.size() != 64) return std::nullopt;
    return digest;
  }
  return std::nullopt;
}

std::string pick_logo(const std::vector<Logo>& table, std::mt19937_64& rng) {
  if (table.empty()) return "";
  double u = static_cast<double>(rng() & ((std::uint64_t{1} << 53) - 1)) * 0x1p-53;
  std::vector<const Logo*> common;
  for (const auto& logo : table) {
    if (logo.one_in > 0) {
      double p = 1.0 / logo.one_in;
      if (u < p) return logo.art;
      u -= p;
    } else {
      common.push_back(&logo);
    }
  }
  if (common.empty()) {
    for (const auto& logo : table) common.push_back(&logo);
  }
  std::uniform_int_distribution<size_t> pick(0, common.size() - 1);
  return common[pick(rng)]->art;
}

}  // namespace tandaru::installer
