#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tandaru::fs {

namespace {}  // namespace

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errno_error("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  if (is_dir(path)) return {};
  std::string parent = dir_name(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto st = make_dirs(parent, mode); !st) return st;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return errno_error("mkdir", path, errno);
  }
  if (!is_dir(path)) return fail("mkdir " + path + ": not a directory");
  return {};
}

Result<std::string> link_target(const std::string& path) {
  std::string current = path;
  // As many hops as the kernel itself follows before giving up with ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return errno_error("readlink", current, errno);
    target.resize(static_cast<size_t>(n));
    current = target.starts_with('/') ? target : join(dir_name(current), target);
  }
  return errno_error("resolve", path, ELOOP);
}

Status write_atomic(const std::string& link_or_path, const std::string& data, mode_t mode) {
  // A linked file (kept by a dotfile manager, say) is replaced at its
  // target, in the target's folder, so the link stays a link.
  auto resolved = link_target(link_or_path);
  if (!resolved) return resolved.error();
  const std::string& path = *resolved;
  std::string tmpl = join(dir_name(path), "." + path.substr(path.find_last_of('/') + 1) + ".tmp-XXXXXX");
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return errno_error("create temporary file for", path, errno);
  auto cleanup = [&](const std::string& what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return errno_error(what, path, err);
  };
  if (::fchmod(fd, mode) != 0) return cleanup("chmod");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return cleanup("fsync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return errno_error("close", path, err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return errno_error("rename", path, err);
  }
  return {};
}

Result<FileLock> FileLock::acquire(const std::string& path, mode_t mode) {
  // Read access is all flock needs, so a lock file made by another user
  // still serves.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return errno_error("open", path, errno);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return errno_error("lock", path, err);
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (m_fd >= 0) ::close(m_fd);  // closing releases the lock
}

mode_t mode_or(const std::string& path, mode_t fallback) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fallback;
  return st.st_mode & 07777;
}

Result<std::string> absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return fail("absolute " + path + ": " + ec.message());
  std::string clean = abs.lexically_normal().string();
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

Result<uint64_t> free_space(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return errno_error("statvfs", path, errno);
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

std::string dir_name(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

}  // namespace tandaru::fs
