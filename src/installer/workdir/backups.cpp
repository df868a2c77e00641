#include "installer/workdir/backups.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/fs.hpp"

namespace tandaru::installer {

namespace {

std::string candidate(const std::string& base, int n) { return n == 1 ? base : fmt::format("{}-{}", base, n); }

// Copies `from` (a link's target bytes) into the new file `to`, which must
// not exist yet.
Status copy_exclusive(const std::string& from, const std::string& to, mode_t mode, int* create_errno) {
  auto data = fs::read_file(from);
  if (!data) return data.error();
  int fd = fs::open_fd(to, O_WRONLY | O_CREAT | O_EXCL | fs::kNoFollow, mode);
  if (fd < 0) {
    *create_errno = errno;
    return errno_error("create", to, errno);
  }
  if (int e = fs::write_all(fd, *data); e != 0) {
    (void)fs::close_fd(fd);
    (void)fs::remove_file(to);
    return errno_error("write", to, e);
  }
  int e = fs::sync_fd(fd);
  if (int closed = fs::close_fd(fd); e == 0) e = closed;
  if (e != 0) {
    (void)fs::remove_file(to);
    return errno_error("write", to, e);
  }
  return {};
}

// A complete copy of `from` (a link's target bytes) in a new temporary file
// beside `from`; the caller removes it.
Result<std::string> copy_to_temp(const std::string& from, mode_t mode) {
  auto data = fs::read_file(from);
  if (!data) return data.error();
  const std::string dir = fs::dir_name(from);
  const std::string prefix = "." + fs::base_name(from) + ".backup-tmp-";
  fs::remove_orphaned_temps(dir, prefix);
  auto temp = fs::create_owned_temp(dir, prefix);
  if (!temp) return temp.error();
  int err = fs::set_mode_fd(temp->fd, mode);
  if (err == 0) err = fs::write_all(temp->fd, *data);
  if (err == 0) err = fs::sync_fd(temp->fd);
  if (int closed = fs::close_fd(temp->fd); err == 0) err = closed;
  if (err != 0) {
    (void)fs::remove_file(temp->path);
    return errno_error("write", temp->path, err);
  }
  return temp->path;
}

}  // namespace

std::string backup_stamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&secs, &local);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

Result<std::string> next_backup_path(const std::string& path, std::chrono::system_clock::time_point now) {
  const std::string base = path + ".backup-" + backup_stamp(now);
  for (int n = 1;; ++n) {
    std::string name = candidate(base, n);
    if (fs::stat_path(name, fs::Follow::kNo).type != fs::FileType::kMissing) continue;
    if (errno != ENOENT) return errno_error("lstat", name, errno);
    return name;
  }
}

Status write_whole_file(const std::string& path, const std::string& content, FileAccess access) {
  const mode_t mode = access == FileAccess::kOwnerOnly ? 0600 : fs::mode_or(path, 0644);
  return fs::write_atomic(path, content, mode);
}

BackupOutcome replace_with_backup_file(const std::string& path, const std::string& content,
                                       std::chrono::system_clock::time_point now, FileAccess access) {
  BackupOutcome out;
  const mode_t backup_mode = access == FileAccess::kOwnerOnly ? 0600 : fs::mode_or(path, 0644);
  // A hard link to a symbolic link is that link again: it would show the
  // new content once the target is replaced. Its target's bytes are copied.
  const bool is_link = fs::stat_path(path, fs::Follow::kNo).type == fs::FileType::kLink;
  std::string copy;
  if (is_link) {
    auto made = copy_to_temp(path, backup_mode);
    if (!made) {
      out.failed = BackupFailure{BackupStage::kBackup, made.error()};
      return out;
    }
    copy = *made;
  }
  struct RemoveCopy {
    const std::string& path;
    ~RemoveCopy() {
      if (!path.empty()) (void)fs::remove_file(path);
    }
  } remove_copy{copy};
  const std::string& source = is_link ? copy : path;
  // link and the exclusive create refuse a name that exists, so a backup
  // made by someone else in the meantime is never overwritten.
  for (;;) {
    auto name = next_backup_path(path, now);
    if (!name) {
      out.failed = BackupFailure{BackupStage::kPickName, name.error()};
      return out;
    }
    int linked = fs::hard_link(source, *name);
    if (linked == 0) {
      out.backup = *name;
      break;
    }
    if (linked == EEXIST) continue;
    int create_errno = 0;
    Status copied = copy_exclusive(path, *name, backup_mode, &create_errno);
    if (copied) {
      out.backup = *name;
      break;
    }
    if (create_errno == EEXIST) continue;
    out.failed = BackupFailure{BackupStage::kBackup, copied.error()};
    return out;
  }
  // A hard link shares the mode of the file it keeps (replaced next anyway).
  int chmod_err = access == FileAccess::kOwnerOnly ? fs::set_mode(out.backup, 0600) : 0;
  if (chmod_err != 0) {
    Error e = errno_error("chmod", out.backup, chmod_err);
    (void)fs::remove_file(out.backup);
    out.backup.clear();
    out.failed = BackupFailure{BackupStage::kBackup, e};
    return out;
  }
  if (Status st = write_whole_file(path, content, access); !st) {
    (void)fs::remove_file(out.backup);
    out.failed = BackupFailure{BackupStage::kWrite, st.error()};
    out.backup.clear();
  }
  return out;
}

}  // namespace tandaru::installer
