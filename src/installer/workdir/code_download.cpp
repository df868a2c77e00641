/*
 * Fetches the released code archive, checks it against the published SHA-256 digest and unpacks it
 * into the working folder. download_source_code fills a folder without an installation completely;
 * otherwise it goes through update_files, which extracts a limited set of files and replaces the
 * stack files with backups. Two files carry state between runs: a marker set before a full
 * extraction, and the digest of the installed release. The digest must be saved only after
 * everything else succeeded, because a matching digest makes the next update stop early.
 */
#include "installer/workdir/code_download.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/download.hpp"
#include "base/fs.hpp"
#include "base/progress.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/zip_file_reader.hpp"
#include "installer/core/session.hpp"
#include "installer/workdir/backups.hpp"
#include "installer/workdir/compose_edits.hpp"
#include "installer/workdir/release_contract.hpp"
#include "installer/workdir/working_folder.hpp"

namespace tandaru::installer {

namespace {

std::string in_workdir(const Session& s, const std::string& release_path) {
  return fs::join(s.workdir(), release_path);
}

// Entry names are joined to the destination folder, so a name that could lead out of it is
// refused. The test for two dots is a plain substring search: "../x" is refused, and so is a
// harmless "a..b".
bool unsafe_name(const std::string& name) {
  return name.find("..") != std::string::npos || (!name.empty() && name[0] == '/') ||
         name.find('\\') != std::string::npos;
}

// One archive file into `target` (created or truncated, mode 0666 before the umask).
Status extract_entry(const zip::FileReader& zip, uint64_t index, const std::string& target) {
  int fd = fs::open_fd(target, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return errno_error("open", target, errno);
  Status st = zip.read(index, [fd](const char* p, size_t n) -> Status {
    if (int err = fs::write_all(fd, std::string_view(p, n)); err != 0)
      return Error(std::strerror(err)).context("write");
    return {};
  });
  // Some write errors show up only on close. They are reported only when no earlier error exists,
  // so the first cause is kept.
  if (int err = fs::close_fd(fd); err != 0 && st) st = errno_error("close", target, err);
  return st;
}

void remove_marker(const Session& s) { (void)fs::remove_file(in_workdir(s, kDownloadMarker)); }

// The download folder in the temporary folder: the prefix, then the pid of
// the run and a random part.
constexpr const char* kCodeTempPrefix = "tandaru-code-";

}  // namespace

Result<std::string> code_base_url(const Session& s) {
  auto dist = s.ctx.settings.require("dist_url");
  if (!dist) return dist.error();
  // Trailing slashes are dropped so that the joined address has a single slash at this point
  // however the setting was written.
  std::string base = *dist;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/brisel-cli/template/code";
}

Result<std::string> fetch_remote_code_checksum(Session& s) {
  auto base = code_base_url(s);
  if (!base) return base.error();
  auto list = download::fetch_checksum_list(*base + "/checksums.txt", s.seams.http_time_limit);
  if (!list) return list.error();
  auto digest = find_listed_digest(*list, "code.zip");
  if (!digest) return fail("checksums.txt has no entry for code.zip");
  // A digest of any other form could never match: stop before the download.
  if (!is_sha256_hex(*digest)) {
    return fail("checksums.txt lists no valid SHA-256 digest for code.zip (expected 64 hexadecimal digits)");
  }
  return *digest;
}

// A missing or unreadable file gives "", which never equals a digest accepted by
// fetch_remote_code_checksum, so the update goes ahead. Trimming removes the newline that
// save_code_checksum adds.
std::string local_code_checksum(const Session& s) {
  auto text = fs::read_file(in_workdir(s, kCodeChecksumFile));
  if (!text) return "";
  return text::ascii_lower(text::trim_space(*text));
}

Status save_code_checksum(const Session& s, const std::string& digest) {
  return write_whole_file(in_workdir(s, kCodeChecksumFile), digest + "\n");
}

// Clearing m_dir makes a second call do nothing. A removal error is dropped, since a leftover
// temporary folder should not fail the run.
void CodeZip::cleanup() {
  if (m_dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(fs::to_path(m_dir), ec);
  m_dir.clear();
}

Result<CodeZip> download_code_zip(Session& s, const std::string& expected) {
  auto base = code_base_url(s);
  if (!base) return base.error();
  s.term.infof("Downloading {}/code.zip...\n", *base);
  std::string tmp = s.ctx.env.get("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  // Ctrl+C ends the run at once and cleans nothing: the folders of ended
  // runs go here.
  fs::remove_orphaned_temp_dirs(tmp, kCodeTempPrefix);
  auto dir = fs::create_owned_temp_dir(tmp, kCodeTempPrefix);
  if (!dir) return dir.error();
  // From here on zip holds the folder, and its path is the one the create callback opens.
  CodeZip zip(*dir, fs::join(*dir, "code.zip"));

  auto create = [&]() -> Result<download::CreatedFile> {
    // Truncating means that a repeated call of this callback starts from an empty file and not
    // from earlier bytes.
    int fd = fs::open_fd(zip.path(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return errno_error("open", zip.path(), errno);
    return download::CreatedFile{fd, zip.path()};
  };
  download::StreamOptions options;
  options.timeout = s.seams.http_time_limit;
  // Declared outside the block so that the outcome outlives the progress line, which is gone
  // before any further message is written.
  Status st;
  {
    ProgressLine progress(*s.ctx.err, s.ctx.progress, "code.zip");
    options.progress = [&progress](size_t done, size_t total) { progress.update(done, total); };
    auto got = download::stream_hashed(*base + "/code.zip", create, options);
    if (!got) {
      st = got.error();
    } else if (got->digest != expected) {
      st = fail(fmt::format("checksum mismatch: expected {}, got {}", expected, got->digest));
    }
  }
  if (!st) return st.error().wrap("downloading code.zip: " + st.error().message());
  s.term.successf("Checksum verified.\n");
  return zip;
}

// Returns the number of files written. A null filter takes every file. On failure the files
// already written stay in place, which is why the callers save the digest only after a successful
// return.
Result<int> extract_zip(const std::string& archive, const std::string& dest, const PathFilter& filter) {
  auto zip = zip::FileReader::open(archive);
  if (!zip) return zip.error();
  int count = 0;
  std::optional<uint64_t> env_example;
  auto write = [&](const zip::FileEntry& e) -> Status {
    const std::string target = fs::join(dest, e.name);
    if (Status st = fs::make_dirs(fs::dir_name(target), 0755); !st) return st;
    if (Status st = extract_entry(*zip, e.index, target); !st) {
      return st.error().wrap(fmt::format("extracting {}: {}", e.name, st.error().message()));
    }
    ++count;
    return {};
  };
  for (const auto& e : zip->entries()) {
    if (e.directory()) continue;
    // Checked before the filter, so one unsafe name stops the extraction even when the filter
    // would have skipped that entry.
    if (unsafe_name(e.name)) return fail(fmt::format("unsafe path {} in code.zip", text::quote(e.name)));
    if (filter && !filter(e.name)) continue;
    // The template marks a complete release; it comes last.
    if (e.name == release::kEnvExample) {
      env_example = e.index;
      continue;
    }
    if (Status st = write(e); !st) return st.error();
  }
  if (env_example) {
    // The stored index is used as a position in entries(), so the two numberings must agree.
    if (Status st = write(zip->entries()[*env_example]); !st) return st.error();
  }
  return count;
}

// Adds up the sizes of the files extract_zip would write with the same filter, so both calls must
// be given the same one. Files about to be overwritten count in full, without credit for the space
// they already use. Needing exactly the free amount passes.
Status check_room_to_extract(Session& s, const std::string& archive, const PathFilter& filter) {
  auto zip = zip::FileReader::open(archive);
  if (!zip) return zip.error();
  uint64_t needed = 0;
  for (const auto& e : zip->entries()) {
    if (e.directory() || unsafe_name(e.name) || (filter && !filter(e.name))) continue;
    needed += e.size;
  }
  // Without a way to measure free space, or when measuring fails, the extraction is allowed to go
  // on.
  if (!s.seams.free_disk_space) return {};
  auto free = s.seams.free_disk_space(s.workdir());
  if (!free || needed <= *free) return {};
  return fail(fmt::format("not enough free space for code.zip: its files need {}, only {} are free on the drive of {}",
                          byte_size_text(needed), byte_size_text(*free),
                          fs::absolute(s.workdir()).value_or(s.workdir())));
}

// Removes a tree even when it holds read-only folders, such as a damaged or protected .git.
// Permissions are opened first, from the top down, and then everything is deleted. A path that
// does not exist counts as success.
Status force_remove_all(const std::string& path) {
  namespace sfs = std::filesystem;
  std::error_code ec;
  auto make_writable = [](const sfs::path& p, std::error_code& err) {
    // A link's target is never touched: chmod would follow it.
    if (sfs::symlink_status(p, err).type() == sfs::file_type::symlink) return;
    if (err) return;
    sfs::permissions(p, sfs::perms::owner_all, sfs::perm_options::replace, err);
  };
  make_writable(fs::to_path(path), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return fail("chmod " + path + ": " + ec.message());
  }
  // symlink_status looks at the link itself, so a path that is a link to a folder is not walked;
  // remove_all then deletes just the link.
  if (sfs::symlink_status(fs::to_path(path), ec).type() == sfs::file_type::directory) {
    for (auto it = sfs::recursive_directory_iterator(fs::to_path(path), ec);
         !ec && it != sfs::recursive_directory_iterator(); it.increment(ec)) {
      // The iterator enters a folder only on the next increment, so the folder has to be opened up
      // before that or the walk would fail on it.
      make_writable(it->path(), ec);
      if (ec) return fail("chmod " + fs::from_path(it->path()) + ": " + ec.message());
    }
    // A folder that vanished during the walk is no error, as removal is the goal.
    if (ec && ec != std::errc::no_such_file_or_directory) return fail("walk " + path + ": " + ec.message());
  }
  ec.clear();
  sfs::remove_all(fs::to_path(path), ec);
  if (ec) return fail("remove " + path + ": " + ec.message());
  return {};
}

Status remove_git_dir(const Session& s) { return force_remove_all(in_workdir(s, ".git")); }

// Chooses what an update may overwrite without a backup. Under config/ only .sql files directly in
// the folder qualify, in any letter case: "config/Seed.SQL" passes, "config/sub/seed.sql" and
// "config/app.json" do not. The compose and nginx files are handled by their own refresh
// functions.
bool update_scope(const std::string& name) {
  if (name == release::kEnvExample || name == release::kServicesLocalJson || name == release::kTemplateDockerfile) {
    return true;
  }
  if (name.rfind("migrations/", 0) == 0 || name.rfind("scripts/", 0) == 0) return true;
  const std::string config = "config/";
  if (name.rfind(config, 0) != 0 || name.find('/', config.size()) != std::string::npos) return false;
  size_t dot = name.find_last_of('.');
  return dot != std::string::npos && dot >= config.size() && text::ascii_lower(name.substr(dot)) == ".sql";
}

// Has three outcomes: an error when the archive cannot be read, an empty optional when it has no
// such entry, and otherwise the content of the first entry with that exact name.
Result<std::optional<std::string>> zip_entry(const std::string& archive, const std::string& name) {
  auto zip = zip::FileReader::open(archive);
  if (!zip) return zip.error();
  for (const auto& e : zip->entries()) {
    if (e.name != name) continue;
    auto content = zip->read_all(e.index);
    if (!content) return content.error();
    return std::optional<std::string>(std::move(*content));
  }
  return std::optional<std::string>();
}

// Turns a failure into a warning and false, so the caller can go on with its other files. At every
// failure stage the previous file is still in place.
bool replace_with_backup(Session& s, const std::string& release_path, const std::string& content) {
  BackupOutcome r = replace_with_backup_file(in_workdir(s, release_path), content, s.seams.wall_now());
  if (!r.failed) {
    s.term.successf("{} replaced with the released version - the previous one is {}.\n", release_path,
                    fs::base_name(r.backup));
    return true;
  }
  const std::string why = r.failed->error.message();
  switch (r.failed->stage) {
    case BackupStage::kPickName:
      s.term.warnf("Could not pick a backup name for {}: {} - kept as it is.\n", release_path, why);
      break;
    case BackupStage::kBackup:
      s.term.warnf("Could not back up {}: {} - kept as it is.\n", release_path, why);
      break;
    case BackupStage::kWrite:
      s.term.warnf("Could not write {}: {} - the previous file was restored.\n", release_path, why);
      break;
  }
  return false;
}

// The result tells update_files whether the digest may be saved: false means something is left to
// retry. An archive without the file returns true, because another run with the same release could
// not do better.
bool refresh_compose(Session& s, const std::string& archive) {
  const std::string name = release::kComposeFile;
  auto entry = zip_entry(archive, name);
  if (!entry) {
    s.term.warnf("Could not read {} from code.zip: {} - the stack definition stays as it is.\n", name,
                 entry.error().message());
    return false;
  }
  if (!*entry) {
    s.term.warnf("code.zip ships no {} - the stack definition stays as it is.\n", name);
    return true;
  }
  const std::string& released = **entry;
  auto local = fs::read_file(in_workdir(s, name));
  if (!local) {
    if (Status st = write_whole_file(in_workdir(s, name), released); !st) {
      s.term.warnf("Could not write {}: {}\n", name, st.error().message());
      return false;
    }
    s.term.successf("Wrote {} from the release.\n", name);
    return true;
  }
  // A local file without extra_hosts blocks (removed by the domain update)
  // is compared with, and replaced by, the release without them.
  std::string wanted = released;
  // Without this, a local file stripped of its blocks would differ from the release each time, be
  // replaced, and get the blocks back.
  if (remove_extra_hosts_blocks(*local).blocks == 0) wanted = remove_extra_hosts_blocks(released).text;
  if (*local == wanted) {
    s.term.successf("{} already matches the release - kept as it is.\n", name);
    return true;
  }
  return replace_with_backup(s, name, wanted);
}

// Each file is handled on its own: a failure is noted in ok and the loop moves on, so one bad file
// does not keep the others from being refreshed.
bool refresh_nginx_files(Session& s, const std::string& archive) {
  bool ok = true;
  for (const std::string path : kNginxFiles) {
    auto entry = zip_entry(archive, path);
    if (!entry) {
      s.term.warnf("Could not read {} from code.zip: {} - kept as it is.\n", path, entry.error().message());
      ok = false;
      continue;
    }
    if (!*entry) {
      s.term.warnf("code.zip ships no {} - kept as it is.\n", path);
      continue;
    }
    const std::string target = in_workdir(s, path);
    auto local = fs::read_file(target);
    if (!local) {
      if (Status st = fs::make_dirs(fs::dir_name(target), 0755); !st) {
        s.term.warnf("Could not create {}: {}\n", fs::dir_name(path), st.error().message());
        ok = false;
        continue;
      }
      if (Status st = write_whole_file(target, **entry); !st) {
        s.term.warnf("Could not write {}: {}\n", path, st.error().message());
        ok = false;
        continue;
      }
      s.term.successf("Wrote {} from the release.\n", path);
      continue;
    }
    if (*local == **entry) {
      s.term.successf("{} already matches the release - kept as it is.\n", path);
      continue;
    }
    // The call stands before the && so that it still runs after an earlier failure.
    ok = replace_with_backup(s, path, **entry) && ok;
  }
  return ok;
}

Status update_files(Session& s, bool refresh_stack) {
  auto base = code_base_url(s);
  if (!base) return base.error();
  s.term.infof("Checking {}/checksums.txt for code updates...\n", *base);
  auto remote = fetch_remote_code_checksum(s);
  if (!remote) return remote.error();
  if (*remote == local_code_checksum(s)) {
    s.term.successf("Code is already up to date - nothing to refresh.\n");
    // A matching digest was saved after a finished installation, so a marker still present is left
    // over from a run that ended between saving and removing it.
    remove_marker(s);
    return {};
  }
  auto zip = download_code_zip(s, *remote);
  if (!zip) return zip.error();
  // Tested before the first write, so a lack of space is found while the installed files are still
  // untouched.
  if (Status room = check_room_to_extract(s, zip->path(), update_scope); !room) return room;
  auto count = extract_zip(zip->path(), s.workdir(), update_scope);
  if (!count) return count.error();
  s.term.successf(
      "Updated {} file(s): config/*.sql, config/services.local.json, migrations/, scripts/, template/Dockerfile, "
      ".env.example.\n",
      *count);
  bool installed = true;
  if (refresh_stack) {
    installed = refresh_compose(s, zip->path());
    // Called first in the expression, so the nginx files are refreshed even when the compose file
    // could not be.
    installed = refresh_nginx_files(s, zip->path()) && installed;
  }
  // The digest stands for the whole release: without it the next run
  // retries what could not be installed, and a refresh without the stack
  // files leaves them to the next full install.
  if (!refresh_stack || !installed) return {};
  // The digest is saved before the marker goes. If the run ends in between, the next update_files
  // finds the digests equal and removes the marker itself.
  if (Status st = save_code_checksum(s, *remote); !st) return st;
  remove_marker(s);
  return {};
}

Status download_source_code(Session& s) {
  if (Status st = ensure_build_dir(s); !st) return st;
  if (release::holds_installation(s.workdir())) {
    // Done before any download; when the folder cannot be removed, the installation is left
    // without further changes.
    if (Status removed = remove_git_dir(s); !removed) return removed;
    return update_files(s, true);
  }
  auto remote = fetch_remote_code_checksum(s);
  if (!remote) return remote.error();
  auto zip = download_code_zip(s, *remote);
  if (!zip) return zip.error();
  if (Status room = check_room_to_extract(s, zip->path(), nullptr); !room) return room;
  // Set after the download and the space test but before the first file is written. A failed
  // download therefore leaves no marker, while a broken extraction leaves one as the sign of an
  // incomplete folder.
  if (Status marked = write_whole_file(in_workdir(s, kDownloadMarker), ""); !marked) return marked;
  auto count = extract_zip(zip->path(), s.workdir(), nullptr);
  if (!count) return count.error();
  s.term.successf("Extracted {} file(s) to {}.\n", *count, fs::absolute(s.workdir()).value_or(s.workdir()));
  if (Status saved = save_code_checksum(s, *remote); !saved) return saved;
  remove_marker(s);
  return {};
}

}  // namespace tandaru::installer
