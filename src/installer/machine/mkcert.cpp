/*
 * Finds an mkcert program or downloads a pinned one into the user's home folder. ensure_mkcert is
 * the entry: it tries the search path, then the cached copy, and only then asks for a download.
 * The artifact name built from system and architecture links the steps, as it is both the key into
 * the digest table and the last part of the URL. A download is written under a temporary name and
 * takes the cached name only after its digest matches.
 */
#include "installer/machine/mkcert.hpp"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/download.hpp"
#include "base/fs.hpp"
#include "base/platform.hpp"
#include "base/process.hpp"
#include "base/progress.hpp"
#include "installer/core/session.hpp"

namespace tandaru::installer {

// The SHA-256 digests of the v1.4.4 release files as published; a download
// that hashes to anything else is refused.
const std::vector<MkcertArtifact>& mkcert_digests() {
  // The names must equal what mkcert_artifact_name builds, version included. When kMkcertVersion
  // changes, names and digests here have to change with it, or the lookup finds no entry.
  static const std::vector<MkcertArtifact> kTable{
      {"mkcert-v1.4.4-windows-amd64.exe", "d2660b50a9ed59eada480750561c96abc2ed4c9a38c6a24d93e30e0977631398"},
      {"mkcert-v1.4.4-linux-amd64", "6d31c65b03972c6dc4a14ab429f2928300518b26503f58723e532d1b0a3bbb52"},
      {"mkcert-v1.4.4-linux-arm64", "b98f2cc69fd9147fe4d405d859c57504571adec0d3611c3eefd04107c7ac00d0"},
      {"mkcert-v1.4.4-darwin-amd64", "a32dfab51f1845d51e810db8e47dcf0e6b51ae3422426514bf5a2b8302e97d4e"},
      {"mkcert-v1.4.4-darwin-arm64", "c8af0df44bce04359794dad8ea28d750437411d632748049d08644ffb66a60c6"},
  };
  return kTable;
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
    // A SHA-256 digest is 32 bytes, thus 64 hex digits; an entry of another length counts as no
    // pin at all.
    if (digest.size() != 64) return std::nullopt;
    return digest;
  }
  return std::nullopt;
}

namespace {

// The whole download may take this long.
constexpr std::chrono::seconds kDownloadTimeout{300};

BuildPlatform mkcert_platform(const Session& s) {
  // The table's one Windows entry is amd64, so build_platform() is not asked there.
  if (s.seams.platform == Platform::kWindows) return {"windows", "amd64"};
  return build_platform();
}

}  // namespace

std::string mkcert_artifact(const std::string& os, const std::string& arch) {
  std::string name = mkcert_artifact_name(os, arch);
  // An empty name means that no digest is pinned, and ensure_mkcert then stops before any
  // download.
  return mkcert_digest(name) ? name : std::string();
}

Result<std::string> mkcert_binary_path(const Session& s) {
  auto home = s.ctx.env.home_dir();
  if (!home) return fail("cannot find the home folder for the mkcert cache: HOME is not set");
  // ensure_mkcert looks for the cached copy here and download_mkcert saves to the same path, so a
  // later run finds it.
  return fs::join(*home, s.seams.platform == Platform::kWindows ? ".tandaru/bin/mkcert.exe" : ".tandaru/bin/mkcert");
}

Result<std::string> ensure_mkcert(Session& s) {
  if (auto found = find_program("mkcert", s.ctx.env)) return *found;
  auto cached = mkcert_binary_path(s);
  if (!cached) return cached.error();
  // The cached file is not hashed again; its presence is enough to return it.
  if (fs::exists(*cached)) return *cached;

  BuildPlatform p = mkcert_platform(s);
  std::string artifact = mkcert_artifact(p.os, p.arch);
  if (artifact.empty()) {
    return fail("mkcert is not installed and no pinned binary exists for " + p.os + "/" + p.arch +
                " - install it from " + s.ctx.settings.get("mkcert_page_url") + " and run again");
  }
  // The dereference is valid because mkcert_artifact returns a name only when mkcert_digest has a
  // value for it.
  return download_mkcert(s, artifact, *mkcert_digest(artifact));
}

Result<std::string> download_mkcert(Session& s, const std::string& artifact, const std::string& expected_digest) {
  auto cached = mkcert_binary_path(s);
  if (!cached) return cached.error();
  auto folder = s.ctx.settings.require("mkcert_download_url");
  if (!folder) return folder.error();
  std::string base = *folder;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The loop above strips trailing slashes, so a base with or without them gives exactly one
  // before the artifact name.
  const std::string url = base + "/" + artifact;
  s.term.infof("Downloading {}...\n", url);

  if (auto made = fs::make_dirs(fs::dir_name(*cached), 0755); !made) return made.error();
  // In the same folder as the final file, so the rename below stays within one file system and
  // puts the finished file in place in one step.
  const std::string temp = *cached + ".download";
  // This and created are set inside the callback, to tell three failures apart afterwards: the
  // file could not be opened, the transfer failed before the file existed, or it failed later.
  std::optional<Error> create_error;
  bool created = false;
  ProgressLine progress(*s.ctx.err, s.ctx.progress, artifact);
  download::StreamOptions options{kDownloadTimeout, {}};
  options.progress = [&progress](size_t done, size_t total) { progress.update(done, total); };
  auto fetched = download::stream_hashed(
      url,
      [&]() -> Result<download::CreatedFile> {
        // O_TRUNC drops whatever an interrupted earlier run left under this name.
        int fd = fs::open_fd(temp, O_WRONLY | O_CREAT | O_TRUNC, 0755);
        if (fd < 0) {
          int e = errno;
          create_error = errno_error("open", temp, e);
          return *create_error;
        }
        created = true;
        return download::CreatedFile{fd, temp};
      },
      options);
  progress.finish();
  // Checked before fetched, so a local open failure is reported with its own error and not as a
  // download failure.
  if (create_error) return create_error->wrap("downloading mkcert: " + create_error->message());
  if (!fetched) {
    // The shared core has already removed the partial file. A failure once
    // the body was flowing is a copy (or close) failure of the file.
    const Error& err = fetched.error();
    if (err.is(download::kFileCloseFailed)) return err.wrap("downloading mkcert: copy=<nil> close=" + err.message());
    if (created) return err.wrap("downloading mkcert: copy=" + err.message() + " close=<nil>");
    return err.wrap("downloading mkcert: " + err.message());
  }
  // An exact text comparison, so letter case counts. On a mismatch the file is removed without
  // ever getting the cached name, which the next run would accept.
  if (fetched->digest != expected_digest) {
    (void)fs::remove_file(temp);
    return fail("mkcert checksum mismatch: expected " + expected_digest + ", got " + fetched->digest);
  }
  // The umask may have narrowed the mode given at creation.
  int e = fs::set_mode(temp, 0755);
  // The mode is set before the rename, so the file is executable as soon as the cached name
  // exists. If setting the mode fails, the rename is skipped and e keeps that first error.
  if (e == 0) e = fs::rename_path(temp, *cached);
  if (e != 0) {
    (void)fs::remove_file(temp);
    return Error(std::strerror(e)).context("installing mkcert to " + *cached);
  }
  s.term.successf("mkcert {} saved to {}.\n", kMkcertVersion, *cached);
  return *cached;
}

}  // namespace tandaru::installer
