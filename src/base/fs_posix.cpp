/*
 * Wraps POSIX file calls for the rest of the program, turning a failed call into an error that
 * names the operation and the path, or into a plain errno value in the thin wrappers near the end.
 * Replacing a file runs as a chain: the link is resolved, leftovers of ended processes are
 * removed, a temporary file named after this process is filled and synced, then renamed over the
 * target, and the folder is synced. While that temporary file exists its path sits in a small
 * table of atomic slots shared with a signal handler, which unlinks it before the signal runs its
 * course. Two lock types keep a descriptor open for as long as the lock is held and let go by
 * closing it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/fs.hpp"
#include "base/interrupt_handlers.hpp"

namespace tandaru::fs {

// Reads until end of file instead of trusting a size from stat, so files that report no size, such
// as those under /proc, come through whole. A file of exactly `limit` bytes is accepted.
Result<std::string> read_file(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any byte was read; nothing is lost by asking again.
      if (errno == EINTR) continue;
      // close may overwrite errno, so the cause is saved first.
      int err = errno;
      ::close(fd);
      return errno_error("read", path, err);
    }
    if (n == 0) break;
    // out.size() never exceeds limit here, so the subtraction cannot wrap. With a limit of 100000
    // and 65536 bytes held, 34464 remain, and a chunk of 40000 is refused before it is appended.
    if (static_cast<size_t>(n) > limit - out.size()) {
      ::close(fd);
      return fail(fmt::format("read {}: file is larger than {} bytes", path, limit));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link whose target is missing counts as not existing.
  return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Works from the top down by recursion: for "a/b/c" with nothing there yet, `created` receives
// "a", "a/b", "a/b/c" in that order, so undoing must go backwards. Folders made before a failure
// stay on disk and in the list. The umask still narrows `mode`.
Status make_dirs(const std::string& path, mode_t mode, std::vector<std::string>* created) {
  if (path.empty()) return {};
  if (is_dir(path)) return {};
  std::string parent = dir_name(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto st = make_dirs(parent, mode, created); !st) return st;
  }
  // EEXIST is let through because another process may have made the folder since the check above;
  // it is not listed in `created` then.
  if (::mkdir(path.c_str(), mode) == 0) {
    if (created != nullptr) created->push_back(path);
  } else if (errno != EEXIST) {
    return errno_error("mkdir", path, errno);
  }
  // EEXIST also comes when a plain file holds the name, and this second look tells the two cases
  // apart.
  if (!is_dir(path)) return fail("mkdir " + path + ": not a directory");
  return {};
}

// Follows links in the last component by hand, so the caller learns the name to replace even when
// that file does not exist yet.
Result<std::string> link_target(const std::string& path) {
  std::string current = path;
  // As many hops as the kernel itself follows before giving up with ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // A name that is missing or is no link ends the walk. A dangling link thus yields the path it
    // points to, and write_atomic can create the file there.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    // Some links, those in /proc among them, report size 0; PATH_MAX bytes are set aside for them.
    // readlink adds no terminator, so the string is cut to the returned length below.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return errno_error("readlink", current, errno);
    target.resize(static_cast<size_t>(n));
    // A relative target counts from the folder of the link, not from the working directory: "/a/b"
    // pointing to "c/d" leads to "/a/c/d".
    current = target.starts_with('/') ? target : join(dir_name(current), target);
  }
  return errno_error("resolve", path, ELOOP);
}

// Readers see either the old content or the new, never a part of it. The temporary file must lie
// in the target's folder because rename cannot cross file systems. If the final folder sync fails,
// an error is returned although the new file is already in place.
Status write_atomic(const std::string& link_or_path, const std::string& data, mode_t mode) {
  // A linked file (kept by a dotfile manager, say) is replaced at its
  // target, in the target's folder, so the link stays a link.
  auto resolved = link_target(link_or_path);
  if (!resolved) return resolved.error();
  const std::string& path = *resolved;
  const std::string dir = dir_name(path);
  // "/etc/app.conf" gives ".app.conf.tmp-". Without a slash find_last_of returns npos, and npos +
  // 1 wraps to 0, so the whole name is used.
  const std::string prefix = "." + path.substr(path.find_last_of('/') + 1) + ".tmp-";
  remove_orphaned_temps(dir, prefix);
  auto temp = create_owned_temp(dir, prefix);
  if (!temp) {
    int err = errno;
    return errno_error("create temporary file for", path, err);
  }
  const int fd = temp->fd;
  const std::string& tmpl = temp->path;
  // Guards the path until the function returns. After the rename the name is gone, so a late
  // unlink by the handler finds nothing.
  RemoveOnSignal guard(tmpl);
  // Reads errno on entry, so a failing call must be followed by this at once or errno must be set
  // by hand, as is done for write_all.
  auto cleanup = [&](const std::string& what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return errno_error(what, path, err);
  };
  // mkostemp creates the file with mode 0600; fchmod then sets the wanted bits exactly, untouched
  // by the umask.
  if (::fchmod(fd, mode) != 0) return cleanup("chmod");
  if (int err = write_all(fd, data); err != 0) {
    errno = err;
    return cleanup("write");
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an empty
  // or partial file.
  if (::fsync(fd) != 0) return cleanup("fsync");
  // Some file systems report a write error only at close. The descriptor is not closed a second
  // time, hence no call to cleanup.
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
  return sync_dir(dir);
}

// A rename is a change to the folder, and it survives a crash only once the folder itself has been
// synced.
Status sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_error("open", dir, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; that is no failure of the write.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return errno_error("fsync", dir, err);
  return {};
}

// Puts the process id into the name, as in ".app.conf.tmp-4711-Qx3b9Z", which is what
// orphaned_names later reads to tell whether the owner still runs. The caller owns the open
// descriptor and the file.
Result<OwnedTemp> create_owned_temp(const std::string& dir, const std::string& prefix) {
  std::string path = join(dir, prefix + std::to_string(::getpid()) + "-XXXXXX");
  // mkostemp overwrites the six X in place, so `path` holds the real name afterwards.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    Error e = errno_error("open", join(dir, prefix + "*"), err);
    errno = err;  // for callers that word the error themselves
    return e;
  }
  return OwnedTemp{fd, path};
}

namespace {

// Whether `pid` names a process that still runs. One that was killed but not
// yet reaped by its parent (a zombie) holds its pid and answers kill, yet it
// has ended and writes nothing any more.
bool process_running(pid_t pid) {
  // Signal 0 only tests for the process. A refusal with EPERM means that it exists under another
  // user.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // Without /proc the answer of kill stands.
  if (!stat || !std::getline(stat, line)) return true;
  // "<pid> (<name>) <state> ...": the name may hold blanks and parentheses.
  const size_t close = line.rfind(')');
  // The state letter stands two places after the last ')': in "4711 (a (b)) Z 1" that is index 11,
  // and index 13 holds 'Z'. A line too short for it counts as running, which keeps the file.
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

// The names "<prefix><pid>-*" in `dir` whose process no longer exists.
std::vector<std::string> orphaned_names(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  // A folder that cannot be opened yields no names; the cleanup is best effort.
  if (!d) return names;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    auto dash = rest.find('-');
    // With prefix ".a.tmp-", the name ".a.tmp-4711-Qx3b9Z" leaves "4711-Qx3b9Z" and the dash at 4.
    // A dash at 0 means there is no id.
    if (dash == 0 || dash == std::string_view::npos) continue;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
    // The digits must fill the whole stretch before the dash, so "12x-" is passed over. Zero and
    // negative ids are excluded because kill reads them as process groups.
    if (ec != std::errc() || end != rest.data() + dash || pid <= 0) continue;
    // Only a process that no longer exists gives up its files.
    if (pid == ::getpid() || process_running(pid)) continue;
    // Copied, since the view points into a buffer that the next readdir may reuse.
    names.emplace_back(name);
  }
  return names;
}

}  // namespace

void remove_orphaned_temps(const std::string& dir, const std::string& prefix) {
  for (const auto& name : orphaned_names(dir, prefix)) ::unlink(join(dir, name).c_str());
}

// Folder counterpart of create_owned_temp; mkdtemp creates it with mode 0700 and fills in the X in
// place.
Result<std::string> create_owned_temp_dir(const std::string& dir, const std::string& prefix) {
  std::string path = join(dir, prefix + std::to_string(::getpid()) + "-XXXXXX");
  if (::mkdtemp(path.data()) == nullptr) return errno_error("mkdir", join(dir, prefix + "*"), errno);
  return path;
}

void remove_orphaned_temp_dirs(const std::string& dir, const std::string& prefix) {
  for (const auto& name : orphaned_names(dir, prefix)) {
    const std::string path = join(dir, name);
    struct stat st {};
    // A shared temporary folder holds other users' folders, and names anyone could take.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::error_code ec;
    // With an error code remove_all does not throw for file system errors; whatever cannot be
    // removed is left behind.
    std::filesystem::remove_all(path, ec);
  }
}

namespace {

// Paths the signal handler removes; a slot holds a string owned by its guard.
constexpr int kSignalSlots = 8;
// Null marks a free slot. The pointers are atomic because the handler may read them at any moment.
std::atomic<const char*> g_remove[kSignalSlots];
// Number of live guards that hold a slot; the handlers are installed at the step from 0 to 1 and
// restored at the step back to 0.
std::atomic<int> g_guards{0};
InterruptHandlers g_handlers;

// Runs in signal context, so it is limited to async-signal-safe calls: no allocation, no locks, no
// freeing of the strings.
extern "C" void remove_then_resignal(int sig) {
  for (auto& slot : g_remove) {
    if (const char* path = slot.load()) ::unlink(path);
  }
  // The signal takes its earlier course once this handler returns.
  ::sigaction(sig, &g_handlers.previous(sig), nullptr);
  (void)::raise(sig);
}

}  // namespace

RemoveOnSignal::RemoveOnSignal(const std::string& path) {
  // A private copy, because the handler needs a plain C string that lives as long as the slot
  // does.
  char* copy = ::strdup(path.c_str());
  for (int i = 0; i < kSignalSlots && copy != nullptr; ++i) {
    const char* expected = nullptr;
    // Claims the slot only if it is still null, so two threads cannot end up with the same one.
    if (g_remove[i].compare_exchange_strong(expected, copy)) {
      m_slot = i;
      break;
    }
  }
  // All slots are taken or strdup failed. The guard then does nothing, and a file left by a signal
  // waits for remove_orphaned_temps.
  if (m_slot < 0) {
    std::free(copy);
    return;
  }
  if (g_guards++ == 0) g_handlers.install(remove_then_resignal);
}

RemoveOnSignal::~RemoveOnSignal() {
  if (m_slot < 0) return;
  if (--g_guards == 0) g_handlers.restore();
  // The slot is emptied before the string is freed, so a handler that starts afterwards finds
  // null.
  std::free(const_cast<char*>(g_remove[m_slot].exchange(nullptr)));
}

// Waits without limit until the lock is free. The file is created if missing and stays on disk
// after release.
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

// Never waits. The result holds either a lock or the id of the holder, with 0 for unknown. fcntl
// is used here because F_GETLK can name the holder, which flock cannot do.
Result<LockAttempt> ProcessLock::try_acquire(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno_error("open", path, errno);
  // The whole file, for writing: one holder at a time.
  struct flock whole {};
  // l_start and l_len stay 0, and a length of 0 reaches to the end of the file however far it
  // grows.
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  // The holder may let go between the refused attempt and the question who
  // holds it; then try again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    struct flock want = whole;
    if (::fcntl(fd, F_SETLK, &want) == 0) {
      LockAttempt got;
      got.lock.emplace(ProcessLock(fd));
      return got;
    }
    if (errno == EINTR) continue;
    // POSIX allows either of these two codes for a lock held elsewhere; anything else is a real
    // failure.
    if (errno != EACCES && errno != EAGAIN) {
      int err = errno;
      ::close(fd);
      return errno_error("lock", path, err);
    }
    struct flock held = whole;
    if (::fcntl(fd, F_GETLK, &held) != 0) {
      int err = errno;
      ::close(fd);
      return errno_error("lock", path, err);
    }
    // Let go in the meantime, so the next round tries to take it.
    if (held.l_type == F_UNLCK) continue;
    ::close(fd);
    LockAttempt taken;
    taken.holder = held.l_pid > 0 ? held.l_pid : 0;
    return taken;
  }
  ::close(fd);
  // Ten rounds passed without a grant or a named holder; the lock is reported as not obtained.
  LockAttempt taken;
  return taken;
}

ProcessLock::~ProcessLock() {
  if (m_fd >= 0) ::close(m_fd);  // closing drops the lock
}

mode_t mode_or(const std::string& path, mode_t fallback) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fallback;
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type.
  return st.st_mode & 07777;
}

Result<uint64_t> free_space(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return errno_error("statvfs", path, errno);
  // f_bavail counts what ordinary users may still take, in units of f_frsize: 1000000 blocks of
  // 4096 bytes are 4096000000. The cast comes first so that the product is computed in 64 bits.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// May write less than asked for and returns the count; write_all is the one that carries on to the
// end.
long write_once(int fd, std::string_view data) {
  for (;;) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Returns 0 or the error code; on failure a part of the data may already be written.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

bool is_separator(char c) { return c == '/'; }

char separator() { return '/'; }

const int kNoFollow = O_NOFOLLOW;

int open_fd(const std::string& path, int flags, mode_t mode) { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }

long read_fd(int fd, void* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// pread leaves the descriptor's own position alone, so this does not disturb read_fd on the same
// descriptor.
long read_at(int fd, void* buf, size_t size, uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buf, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

int close_fd(int fd) { return ::close(fd) == 0 ? 0 : errno; }

int sync_fd(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

void advise_sequential(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

int set_mode_fd(int fd, mode_t mode) { return ::fchmod(fd, mode) == 0 ? 0 : errno; }

int set_mode(const std::string& path, mode_t mode) { return ::chmod(path.c_str(), mode) == 0 ? 0 : errno; }

int can_enter(const std::string& dir) { return ::access(dir.c_str(), X_OK) == 0 ? 0 : errno; }

int remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int rename_path(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int hard_link(const std::string& from, const std::string& to) {
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// A failed lookup returns the default FileInfo with errno still set by stat or lstat.
FileInfo stat_path(const std::string& path, Follow follow) {
  struct stat st {};
  FileInfo info;
  int rc = follow == Follow::kYes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return info;
  if (S_ISREG(st.st_mode)) {
    info.type = FileType::kFile;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileType::kDir;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileType::kLink;
  } else {
    info.type = FileType::kOther;
  }
  info.size = static_cast<uint64_t>(st.st_size);
  info.mode = st.st_mode & 07777;
  info.owned_by_me = st.st_uid == ::geteuid();
  return info;
}

Result<std::vector<DirEntry>> list_dir(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path.c_str()), ::closedir);
  if (!d) {
    int err = errno;
    Error e = errno_error("open", path, err);
    errno = err;  // for callers that tell a missing folder apart
    return e;
  }
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure. Clearing errno before each call is what
    // lets the check after the loop tell them apart.
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), FileType::kOther};
    switch (e->d_type) {
      case DT_REG:
        entry.type = FileType::kFile;
        break;
      case DT_DIR:
        entry.type = FileType::kDir;
        break;
      case DT_LNK:
        entry.type = FileType::kLink;
        break;
      case DT_UNKNOWN:
        // Some file systems do not fill in the type. Links are not followed, to match what DT_LNK
        // reports elsewhere.
        entry.type = stat_path(join(path, entry.name), Follow::kNo).type;
        break;
      default:
        break;
    }
    out.push_back(std::move(entry));
  }
  if (errno != 0) return errno_error("readdirent", path, errno);
  return out;
}

Result<std::string> real_path(const std::string& path) {
  // With a null buffer realpath allocates the result by malloc, hence the release through free.
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), std::free);
  if (!r) return errno_error("realpath", path, errno);
  return std::string(r.get());
}

Result<std::string> executable_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return errno_error("readlink", "/proc/self/exe", errno);
  // readlink does not terminate the text, so the length comes from its return value.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tandaru::fs
