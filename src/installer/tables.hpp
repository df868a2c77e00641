#pragma once
// Start-up tables of the installer: image sizes for the disk estimates, the
// object-storage services, the release folder name pattern, the pinned mkcert
// downloads and the banners above the summary.
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tandaru::installer {

// Download size in MB of the images an external service makes unnecessary.
const std::map<std::string, int>& image_size_mb();
// All images of a fully local stack, in MB.
inline constexpr int kAllImagesMB = 4669;
// Recommended free disk (GB) for a fully local stack; a full install takes
// 10 to 21 minutes.
inline constexpr int kRecommendedDiskGB = 8;
inline constexpr int kInstallMinutesMin = 10;
inline constexpr int kInstallMinutesMax = 21;

// The compose services of the local object storage.
const std::set<std::string>& storage_services();

// A release folder name such as 2025.07.1.3 (RE2 syntax, whole name).
inline constexpr const char* kDatedReleasePattern = R"(^\d{4}\.\d{2}\.\d+\.\d+$)";
bool is_dated_release_name(std::string_view name);

// The mkcert release files that may be downloaded, with their pinned SHA-256
// digests. An artifact whose digest is not known here is never accepted.
inline constexpr const char* kMkcertVersion = "v1.4.4";
struct MkcertArtifact {
  const char* name;
  const char* sha256;  // 64 lower-case hex digits
};
const std::vector<MkcertArtifact>& mkcert_digests();
// "mkcert-v1.4.4-<os>-<arch>" plus ".exe" on Windows.
std::string mkcert_artifact_name(const std::string& os, const std::string& arch);
// The pinned digest of a downloadable artifact; nullopt when the name is not
// in the table or its digest is not known.
std::optional<std::string> mkcert_digest(const std::string& artifact);

struct Logo {
  const char* font;
  int one_in;  // 0: a common banner; else shown with a chance of 1 in one_in
  const char* art;
};
const std::vector<Logo>& logos();
// One banner: the rare ones with their chances, else a common one at random.
std::string pick_logo(const std::vector<Logo>& table, std::mt19937_64& rng);

}  // namespace tandaru::installer
