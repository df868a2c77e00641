#include "installer/workdir/backups.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/fs.hpp"

namespace tandaru::installer {

namespace {

std::string candidate(const std::string& base, int n) { return n == 1 ? base : fmt::format("{}-{}", base, n); }

// Copies `from` into the new file `to`, which must not exist yet.
Status copy_exclusive(const std::string& from, const std::string& to, int* create_errno) {
  auto data = fs::read_file(from);
  if (!data) return data.error();
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fs::mode_or(from, 0644));
  if (fd < 0) {
    *create_errno = errno;
    return errno_error("create", to, errno);
  }
  if (int e = fs::write_all(fd, *data); e != 0) {
    ::close(fd);
    ::unlink(to.c_str());
    return errno_error("write", to, e);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(to.c_str());
    return errno_error("write", to, e);
  }
  return {};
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
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return errno_error("lstat", name, errno);
    return name;
  }
}

Status write_whole_file(const std::string& path, const std::string& content) {
  return fs::write_atomic(path, content, fs::mode_or(path, 0644));
}

BackupOutcome replace_with_backup_file(const std::string& path, const std::string& content,
                                       std::chrono::system_clock::time_point now) {
  BackupOutcome out;
  // link and the exclusive create refuse a name that exists, so a backup
  // made by someone else in the meantime is never overwritten.
  for (;;) {
    auto name = next_backup_path(path, now);
    if (!name) {
      out.failed = BackupFailure{BackupStage::kPickName, name.error()};
      return out;
    }
    if (::link(path.c_str(), name->c_str()) == 0) {
      out.backup = *name;
      break;
    }
    if (errno == EEXIST) continue;
    int create_errno = 0;
    Status copied = copy_exclusive(path, *name, &create_errno);
    if (copied) {
      out.backup = *name;
      break;
    }
    if (create_errno == EEXIST) continue;
    out.failed = BackupFailure{BackupStage::kBackup, copied.error()};
    return out;
  }
  if (Status st = write_whole_file(path, content); !st) {
    ::unlink(out.backup.c_str());
    out.failed = BackupFailure{BackupStage::kWrite, st.error()};
    out.backup.clear();
  }
  return out;
}

}  // namespace tandaru::installer
