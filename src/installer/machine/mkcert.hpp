#pragma once
// Obtaining mkcert: a program on PATH is used as it is; else the cached copy
// in ~/.tandaru/bin; else the pinned release file for this platform is
// downloaded from the `mkcert_download_url` folder and checked against its
// pinned SHA-256 digest. A failed or tampered download leaves nothing behind:
// the cached path appears only by the final rename of a verified file.
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tandaru::installer {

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

struct Session;

// The release file name for an operating system and architecture ("linux",
// "amd64"), empty when no digest is pinned for it.
std::string mkcert_artifact(const std::string& os, const std::string& arch);

// ~/.tandaru/bin/mkcert (mkcert.exe on Windows); an unknown home is an error.
Result<std::string> mkcert_binary_path(const Session& s);

// The path of a usable mkcert, downloading it when needed.
Result<std::string> ensure_mkcert(Session& s);

// Downloads `artifact` from the `mkcert_download_url` folder into the cached
// path, accepting only a file whose SHA-256 is `expected_digest`.
Result<std::string> download_mkcert(Session& s, const std::string& artifact, const std::string& expected_digest);

}  // namespace tandaru::installer
