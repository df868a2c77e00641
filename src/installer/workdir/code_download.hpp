#pragma once
// The release code: code.zip and its checksum list on the distribution site.
// A fresh working folder gets the verified archive unpacked whole; an existing
// installation is refreshed only when the published digest differs from the
// one recorded at the last download, and then only in a defined scope (SQL
// files, migrations, scripts, the tools Dockerfile, .env.example, and on
// request the compose file and the nginx configuration, with backups).
#include <array>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tandaru::installer {

struct Session;

// The digest of the installed archive, written after a completed download.
inline constexpr const char* kCodeChecksumFile = ".code.sha256";
// Release paths of the nginx configuration refreshed with the stack.
inline constexpr std::array<const char*, 2> kNginxFiles{"nginx/nginx.conf", "nginx/default.conf.docker"};

// The settings' dist_url followed by "/brisel-cli/template/code".
Result<std::string> code_base_url(const Session& s);

// Setup step "Download release-tandaru-local".
Status download_source_code(Session& s);

// The digest listed for code.zip, in lower case.
Result<std::string> fetch_remote_code_checksum(Session& s);
// The recorded digest, trimmed and in lower case; "" when unreadable.
std::string local_code_checksum(const Session& s);
Status save_code_checksum(const Session& s, const std::string& digest);

// A verified code.zip in its own temporary folder, removed by cleanup() or
// when the value goes away.
class CodeZip {
 public:
  CodeZip(std::string dir, std::string path) : m_dir(std::move(dir)), m_path(std::move(path)) {}
  CodeZip(CodeZip&& other) noexcept : m_dir(std::move(other.m_dir)), m_path(std::move(other.m_path)) {
    other.m_dir.clear();
  }
  CodeZip& operator=(CodeZip&&) = delete;
  CodeZip(const CodeZip&) = delete;
  CodeZip& operator=(const CodeZip&) = delete;
  ~CodeZip() { cleanup(); }
  const std::string& path() const { return m_path; }
  void cleanup();

 private:
  std::string m_dir;
  std::string m_path;
};

// Downloads code.zip into a new temporary folder, hashing on the way, and
// checks the digest against `expected`. On failure nothing is left behind.
Result<CodeZip> download_code_zip(Session& s, const std::string& expected);

using PathFilter = std::function<bool(const std::string& name)>;
// Unpacks the archive's files into `dest` (an empty filter takes every file).
// Names holding "..", a backslash or beginning with "/" stop the extraction;
// stored modes, times and link types are never applied. .env.example is
// written last, so a folder without it never holds a complete release.
// Returns the number of files written.
Result<int> extract_zip(const std::string& archive, const std::string& dest, const PathFilter& filter);

// Removes the working folder's .git.
Status remove_git_dir(const Session& s);
// Makes every entry under `path` writable (following no link) and removes the
// tree; a missing path is no error.
Status force_remove_all(const std::string& path);

// Refreshes an existing installation when the published digest changed;
// `refresh_stack` adds the compose file and the nginx configuration.
Status update_files(Session& s, bool refresh_stack);
// Whether a refresh writes this archive path.
bool update_scope(const std::string& name);

// The refresh of docker-compose.yml and of kNginxFiles from the archive.
// Problems are warnings; false when a file that differs from the release
// could not be installed.
bool refresh_compose(Session& s, const std::string& archive);
bool refresh_nginx_files(Session& s, const std::string& archive);
// Replaces the working folder's `release_path` by `content`, keeping the
// previous file as a time-stamped backup; false (with a warning) when the
// file stayed as it was.
bool replace_with_backup(Session& s, const std::string& release_path, const std::string& content);

// The content of the archive entry named exactly `name`; nullopt when absent.
Result<std::optional<std::string>> zip_entry(const std::string& archive, const std::string& name);

}  // namespace tandaru::installer
