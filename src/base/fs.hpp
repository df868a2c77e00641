#pragma once
// File-system helpers that return Results instead of throwing.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tandaru::fs {

// Reads the whole file. With a `limit`, a file holding more bytes than that
// (or an endless one such as /dev/zero) is an error instead.
Result<std::string> read_file(const std::string& path, size_t limit = SIZE_MAX);
bool exists(const std::string& path);
bool is_dir(const std::string& path);

// Creates `path` and missing parents with `mode` (subject to the umask, like
// mkdir). Existing folders keep their mode.
Status make_dirs(const std::string& path, mode_t mode);

// Replaces `path` atomically: writes a temporary file in the same folder with
// exactly `mode`, flushes and fsyncs it, renames it over `path` and fsyncs
// the folder, so that the new name survives a power loss. On any failure the
// previous file is untouched and the temporary file removed; temporary files
// of earlier runs that were killed are removed on the way.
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

// An exclusive lock that this process holds until the object is destroyed or
// the process ends, however it ends: the system drops it with the process, so
// a lock file left behind holds nothing. A process that finds it taken learns
// the holder's process id. It is a POSIX record lock: nothing else in the
// process may open the same file (closing any descriptor of it would drop the
// lock), and a second attempt from the holding process itself succeeds.
struct LockAttempt;
class ProcessLock {
 public:
  // Tries once, without waiting; the file is created with `mode` when missing.
  static Result<LockAttempt> try_acquire(const std::string& path, mode_t mode);
  ProcessLock(ProcessLock&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  ProcessLock& operator=(ProcessLock&&) = delete;
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;
  ~ProcessLock();

 private:
  explicit ProcessLock(int fd) : m_fd(fd) {}
  int m_fd;
};
struct LockAttempt {
  std::optional<ProcessLock> lock;  // empty: another process holds it
  pid_t holder = 0;                 // that process (0 when it cannot be told)
};

// fsync of a folder, so that renames and new entries in it are on disk.
Status sync_dir(const std::string& dir);

// Temporary files carry their owner's process id: "<prefix><pid>-<random>".
// Creates one in `dir` (mode 0600, close-on-exec).
struct OwnedTemp {
  int fd = -1;
  std::string path;
};
Result<OwnedTemp> create_owned_temp(const std::string& dir, const std::string& prefix);
// Removes the files "<prefix><pid>-*" in `dir` whose process is gone (left
// by a run that was killed); failures are ignored.
void remove_orphaned_temps(const std::string& dir, const std::string& prefix);
// The same for folders: creates "<prefix><pid>-<random>" in `dir` (mode
// 0700) and returns its path.
Result<std::string> create_owned_temp_dir(const std::string& dir, const std::string& prefix);
// Removes the folders "<prefix><pid>-*" in `dir` that belong to this user and
// whose process is gone, with everything in them (links are not followed);
// failures are ignored.
void remove_orphaned_temp_dirs(const std::string& dir, const std::string& prefix);

// While a guard lives, SIGINT and SIGTERM first remove its file and then
// take their usual course (the previous handling, by default the end of the
// process). Guards may nest.
class RemoveOnSignal {
 public:
  explicit RemoveOnSignal(const std::string& path);
  ~RemoveOnSignal();
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;

 private:
  int m_slot = -1;
};

// Writes all of `data` to `fd`, going on after short writes and EINTR.
// Returns 0, or the errno of the write that failed.
int write_all(int fd, std::string_view data);

// Last element of a path, trailing slashes ignored ("/" stays "/", "" is ".").
std::string base_name(const std::string& path);
// Folder part of a path ("." when it has none).
std::string dir_name(const std::string& path);
std::string join(const std::string& a, const std::string& b);

}  // namespace tandaru::fs
