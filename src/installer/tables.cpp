/*
 * Holds the installer's fixed tables and the small lookups over them. The tables are
 * function-local statics, built on first use and then shared by reference, so callers must not
 * expect a copy of their own. An mkcert download passes through two steps: mkcert_artifact_name
 * builds the file name, and mkcert_digest finds the digest pinned for exactly that name.
 */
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

bool is_dated_release_name(std::string_view name) {
  // Compiled once, on the first call, and reused after that.
  static const RE2 pattern(kDatedReleasePattern);
  return RE2::FullMatch(name, pattern);
}

// The SHA-256 digests of the v1.4.4 release files as published; a download
// that hashes to anything else is refused.
const std::vector<MkcertArtifact>& mkcert_digests() {
  static const std::vector<MkcertArtifact> table{
      {"mkcert-v1.4.4-windows-amd64.exe", "d2660b50a9ed59eada480750561c96abc2ed4c9a38c6a24d93e30e0977631398"},
      {"mkcert-v1.4.4-linux-amd64", "6d31c65b03972c6dc4a14ab429f2928300518b26503f58723e532d1b0a3bbb52"},
      {"mkcert-v1.4.4-linux-arm64", "b98f2cc69fd9147fe4d405d859c57504571adec0d3611c3eefd04107c7ac00d0"},
      {"mkcert-v1.4.4-darwin-amd64", "a32dfab51f1845d51e810db8e47dcf0e6b51ae3422426514bf5a2b8302e97d4e"},
      {"mkcert-v1.4.4-darwin-arm64", "c8af0df44bce04359794dad8ea28d750437411d632748049d08644ffb66a60c6"},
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
    // An entry whose digest is not 64 characters long counts as unknown, so an incomplete table
    // row cannot vouch for a download.
    if (digest.size() != 64) return std::nullopt;
    return digest;
  }
  return std::nullopt;
}

std::string pick_logo(const std::vector<Logo>& table, std::mt19937_64& rng) {
  if (table.empty()) return "";
  // The low 53 bits, as many as a double holds exactly, scaled to a number from 0 up to but not
  // including 1.
  double u = static_cast<double>(rng() & ((std::uint64_t{1} << 53) - 1)) * 0x1p-53;
  std::vector<const Logo*> common;
  for (const auto& logo : table) {
    if (logo.one_in > 0) {
      double p = 1.0 / logo.one_in;
      if (u < p) return logo.art;
      // Taking off the missed share lets one draw serve all rare banners. With chances of 1 in 4
      // and 1 in 10, a draw of 0.3 misses 0.25, leaves 0.05 and hits 0.1. Each chance holds as
      // long as their sum stays at or below 1.
      u -= p;
    } else {
      common.push_back(&logo);
    }
  }
  // A table of rare banners only, with none hit, falls back to an even choice among them all. This
  // also keeps the upper bound below from wrapping under zero.
  if (common.empty()) {
    for (const auto& logo : table) common.push_back(&logo);
  }
  std::uniform_int_distribution<size_t> pick(0, common.size() - 1);
  return common[pick(rng)]->art;
}

}  // namespace tandaru::installer
