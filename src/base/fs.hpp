#pragma once
// File-system helpers that return Results instead of throwing.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace tandaru::fs {

Result<std::string> read_file(const std::string& path);
bool exists(const std::string& path);
bool is_dir(const std::string& path);

// Creates `path` and missing parents with `mode` (subject to the umask, like
// mkdir). Existing folders keep their mode.
Status make_dirs(const std::string& path, mode_t mode);

// Replaces `path` atomically: writes a temporary file in the same folder with
// exactly `mode`, flushes and fsyncs it, then renames it over `path`. On any
// failure the previous file is untouched and the temporary file removed.
// A symbolic link (or chain of links) is followed: its final target is
// replaced, in the target's folder, and the link is left in place.
Status write_atomic(const std::string& path, const std::string& data, mode_t mode);

// The file a chain of symbolic links ends at (relative links resolved against
// the folder of the link); `path` itself when it is no link or is missing.
Result<std::string> link_target(const std::string& path);

// The file's permission bits, or `fallback` when it cannot be examined.
mode_t mode_or(const std::string& path, mode_t fallback);

// `path` made absolute against the current folder and cleaned ("." and ".."
// parts resolved lexically, no trailing separator).
Result<std::string> absolute(const std::string& path);

// Bytes free on the volume of `path` and available to an unprivileged user.
Result<uint64_t> free_space(const std::string& path);

// An exclusive advisory lock (flock) on a lock file, held until the object
// is destroyed. Processes that lock the same path take turns; the file is
// created with `mode` when missing and never removed (removing it would let
// two processes lock two different files).
class FileLock {
 public:
  // Waits until the lock is free.
  static Result<FileLock> acquire(const std::string& path, mode_t mode);
  FileLock(FileLock&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : m_fd(fd) {}
  int m_fd;
};

// Folder part of a path ("." when it has none).
std::string dir_name(const std::string& path);
std::string join(const std::string& a, const std::string& b);

}  // namespace tandaru::fs
