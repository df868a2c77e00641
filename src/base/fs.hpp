#pragma once
// File-system helpers that return Results instead of throwing, and the file
// calls every other area makes, so that paths stay UTF-8 inside the program
// and the system's differences stay here (on Windows each path becomes
// UTF-16 at the call, a descriptor is one of the C runtime's).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tandaru::fs {

// Reads the whole file. With a `limit`, a file holding more bytes than that
// (or an endless one such as /dev/zero) is an error instead.
Result<std::string> read_file(const std::string& path, size_t limit = SIZE_MAX);
bool exists(const std::string& path);
bool is_dir(const std::string& path);

// Creates `path` and missing parents with `mode` (subject to the umask, like
// mkdir). Existing folders keep their mode. On Windows a mode without group
// or other bits (0700) gives each new folder an access list that admits the
// user alone, inherited by what is made in it. `created`, when given,
// receives the folders this call made, outermost first (one that appeared
// meanwhile is not counted), also when it fails part-way.
Status make_dirs(const std::string& path, mode_t mode, std::vector<std::string>* created = nullptr);

// Replaces `path` atomically: writes a temporary file in the same folder with
// exactly `mode`, flushes and fsyncs it, renames it over `path` and fsyncs
// the folder, so that the new name survives a power loss. On Windows the
// rename is MoveFileExW with replace-existing and write-through, and a mode
// without group or other bits (0600) gives the file an access list that
// admits the user alone. On any failure the
// previous file is untouched and the temporary file removed; temporary files
// of earlier runs that were killed are removed on the way.
// A symbolic link (or chain of links) is followed: its final target is
// replaced, in the target's folder, and the link is left in place.
Status write_atomic(const std::string& path, const std::string& data, mode_t mode);

// The file a chain of symbolic links ends at (relative links resolved against
// the folder of the link); `path` itself when it is no link or is missing.
// On Windows `path` itself: links there are rare and need rights to make.
Result<std::string> link_target(const std::string& path);

// The file's permission bits, or `fallback` when it cannot be examined (on
// Windows, which has none, always `fallback`).
mode_t mode_or(const std::string& path, mode_t fallback);

// `path` made absolute against the current folder and cleaned ("." and ".."
// parts resolved lexically, no trailing separator).
Result<std::string> absolute(const std::string& path);

// Bytes free on the volume of `path` and available to an unprivileged user.
Result<uint64_t> free_space(const std::string& path);

// An exclusive advisory lock (flock; on Windows LockFileEx) on a lock file,
// held until the object is destroyed. Processes that lock the same path take turns; the file is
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
// On Windows it is a LockFileEx lock past the end of the file, which holds
// the holder's process id as text; a second attempt from the holding
// process fails there.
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
// process). Guards may nest. On Windows the same holds for the console's
// Ctrl+C, Ctrl+Break and close events.
class RemoveOnSignal {
 public:
  explicit RemoveOnSignal(const std::string& path);
  ~RemoveOnSignal();
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;

 private:
  int m_slot = -1;
};

// One write of `data` to `fd` (a short write is not continued): the bytes
// written, or -1 with errno set.
long write_once(int fd, std::string_view data);
// Writes all of `data` to `fd`, going on after short writes and EINTR.
// Returns 0, or the errno of the write that failed.
int write_all(int fd, std::string_view data);

// Path texts. On Windows a backslash separates as well as a slash, a drive
// such as "C:" with a separator is a root, and join puts a backslash between.
// Last element of a path, trailing separators ignored ("/" stays "/", "" is ".").
std::string base_name(const std::string& path);
// Folder part of a path ("." when it has none).
std::string dir_name(const std::string& path);
std::string join(const std::string& a, const std::string& b);
// Whether the path starts at a root (a separator; on Windows also a drive
// letter, a colon and a separator), so it does not depend on the current
// folder.
bool is_absolute(const std::string& path);
// The separator that join puts between two parts.
char separator();
bool is_separator(char c);

// A std::filesystem path for a UTF-8 text, and back: the plain constructor
// and string() use the system's code page on Windows.
std::filesystem::path to_path(const std::string& path);
std::string from_path(const std::filesystem::path& path);

// Descriptor-level calls for the areas that write files themselves. Each
// returns -1 (or a non-zero errno) on failure with errno set; descriptors
// are never inherited by child processes and files are opened in binary
// mode. `flags` are the O_* flags of <fcntl.h> (O_RDONLY, O_WRONLY, O_RDWR,
// O_CREAT, O_EXCL, O_TRUNC, O_APPEND), plus kNoFollow.
extern const int kNoFollow;  // refuse a symbolic link as the last part (POSIX only)
int open_fd(const std::string& path, int flags, mode_t mode = 0);
long read_fd(int fd, void* buf, size_t size);
// A read at `offset` that leaves the file position alone (POSIX; on Windows
// it moves it).
long read_at(int fd, void* buf, size_t size, uint64_t offset);
// 0 or the errno of the failure.
int close_fd(int fd);
int sync_fd(int fd);
// Tells the system the file will be read front to back (a hint; nothing on Windows).
void advise_sequential(int fd);
int set_mode_fd(int fd, mode_t mode);
int set_mode(const std::string& path, mode_t mode);
// 0 when this process may enter the folder (POSIX: search permission), else
// the errno; always 0 for a folder on Windows.
int can_enter(const std::string& dir);
// Removes a file (not a folder); ENOENT when there is none.
int remove_file(const std::string& path);
// Renames, replacing a file at `to`.
int rename_path(const std::string& from, const std::string& to);
// A second name for a file; fails where the file system has none.
int hard_link(const std::string& from, const std::string& to);

enum class FileType { kMissing, kFile, kDir, kLink, kOther };
struct FileInfo {
  FileType type = FileType::kMissing;
  uint64_t size = 0;
  mode_t mode = 0;          // permission bits (POSIX)
  bool owned_by_me = true;  // owned by this process's user (always true on Windows)
};
enum class Follow { kYes, kNo };
// What is at `path` (kMissing with errno set when nothing can be found);
// with Follow::kNo a symbolic link is reported as kLink.
FileInfo stat_path(const std::string& path, Follow follow = Follow::kYes);

struct DirEntry {
  std::string name;
  FileType type = FileType::kOther;  // kLink for a link; kOther when unknown
};
// The entries of a folder without "." and "..", in no particular order. On
// failure errno tells why (ENOENT: no such folder).
Result<std::vector<DirEntry>> list_dir(const std::string& path);

// `path` made absolute with every link resolved; an error when it is missing.
Result<std::string> real_path(const std::string& path);

// The path of the running executable.
Result<std::string> executable_path();

}  // namespace tandaru::fs
