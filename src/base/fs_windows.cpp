// Files on Windows: every path converted to UTF-16 at the call, descriptors
// of the C runtime over handles from CreateFileW, MoveFileExW for atomic replace,
// LockFileEx for locks, and access lists that admit the user alone where the
// POSIX side uses modes without group and other bits.
#include <aclapi.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <io.h>
#include <sddl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "base/fs.hpp"
#include "base/win32.hpp"

namespace tandaru::fs {

using win32::narrow;
using win32::widen;

namespace {

// errno for the GetLastError codes a file call gives.
int errno_of(DWORD code) {
  // Codes that callers treat alike share one errno: a sharing violation reads as EACCES, a bad
  // drive as ENOENT. Anything unlisted becomes EIO.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOSYS;
    default:
      return EIO;
  }
}

// Sets errno from GetLastError and returns it.
int last_errno() {
  // Has to follow the failed call directly, since another API call in between may replace the
  // code.
  errno = errno_of(::GetLastError());
  return errno;
}

// A security descriptor whose access list admits only the current user (full
// control, inherited by what is made below a folder), and no inherited entry.
class OwnerOnly {
 public:
  // Builds the descriptor from the user's SID by way of its text form. Any failed step leaves m_sd
  // null; apply then returns false, and the functions that make folders pass no security
  // attributes.
  OwnerOnly() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // The call above fails on purpose and reports the size needed; the buffer is made to fit for
    // the second call.
    m_user.resize(size);
    bool got = size > 0 && ::GetTokenInformation(token, TokenUser, m_user.data(), size, &size);
    ::CloseHandle(token);
    // Checked after CloseHandle, so the token is closed on both outcomes.
    if (!got) return;
    wchar_t* sid_text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(m_user.data())->User.Sid, &sid_text)) return;
    // Protected (no inherited entries); the user alone, with full control,
    // passed on to files and folders below.
    std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid_text) + L")";
    ::LocalFree(sid_text);
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) return;
    // The conversion allocated the descriptor, and the destructor gives it back with LocalFree.
    m_sd = sd;
  }
  ~OwnerOnly() {
    if (m_sd != nullptr) ::LocalFree(m_sd);
  }
  // A copy would free the same descriptor twice.
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  PSECURITY_DESCRIPTOR descriptor() const { return m_sd; }

  // Puts the access list on an existing file or folder.
  bool apply(const std::wstring& path) const {
    if (m_sd == nullptr) return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    // `dacl` points into m_sd and is not freed on its own.
    if (!::GetSecurityDescriptorDacl(m_sd, &present, &dacl, &defaulted)) return false;
    DWORD rc = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, dacl, nullptr);
    // SetNamedSecurityInfoW returns its code instead of setting the last error; storing it lets
    // set_mode fetch it through last_errno.
    if (rc != ERROR_SUCCESS) ::SetLastError(rc);
    return rc == ERROR_SUCCESS;
  }

 private:
  // Bytes of the TOKEN_USER structure; the SID it refers to lies in the same buffer.
  std::string m_user;
  PSECURITY_DESCRIPTOR m_sd = nullptr;
};

const OwnerOnly& owner_only() {
  // Built at the first call, once even with several threads, and shared from then on.
  static const OwnerOnly descriptor;
  return descriptor;
}

// True when group and others get nothing: 0600 & 077 is 0, while 0640 & 077 is 040.
bool private_mode(mode_t mode) { return (mode & 077) == 0; }

// Six characters out of 62, about 57 billion combinations. Callers do not rely on this for
// uniqueness: they create with a call that fails if the name exists, and draw again.
std::string random_suffix() {
  static std::mutex mutex;
  static std::mt19937_64 gen(std::random_device{}() ^ (static_cast<uint64_t>(::GetCurrentProcessId()) << 32) ^
                             ::GetTickCount64());
  // The generator changes its state with each draw, so threads must take turns.
  std::lock_guard<std::mutex> lock(mutex);
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  // sizeof counts the terminating null of the literal; the minus one keeps it out of the names.
  for (int i = 0; i < 6; ++i) out += kChars[gen() % (sizeof kChars - 1)];
  return out;
}

bool process_alive(DWORD pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return ::GetLastError() != ERROR_INVALID_PARAMETER;  // refused: it exists
  DWORD code = 0;
  // A process that has ended can still be opened while someone holds a handle to it, so its exit
  // code has to be asked for too.
  bool alive = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  ::CloseHandle(h);
  return alive;
}

}  // namespace

bool is_separator(char c) { return c == '/' || c == '\\'; }

char separator() { return '\\'; }

// Zero, so callers can or it into their flags on both systems; here it changes nothing.
const int kNoFollow = 0;

int open_fd(const std::string& path, int flags, mode_t mode) {
  // Through CreateFileW rather than _wopen: the file may be renamed over or
  // deleted while it is open (FILE_SHARE_DELETE), as on POSIX systems, so a
  // reader never makes another process's atomic replace fail.
  const int access = flags & (O_RDONLY | O_WRONLY | O_RDWR);
  // O_RDONLY is 0 and cannot be tested as a bit, so reading is what remains when neither of the
  // other two matches.
  DWORD desired = access == O_WRONLY ? GENERIC_WRITE : access == O_RDWR ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  if ((flags & O_CREAT) != 0) {
    // O_EXCL wins over O_TRUNC. The flags O_RDWR | O_CREAT | O_EXCL give CREATE_NEW, which fails
    // with EEXIST on a taken name; plain O_CREAT opens what is there.
    disposition = (flags & O_EXCL) != 0 ? CREATE_NEW : (flags & O_TRUNC) != 0 ? CREATE_ALWAYS : OPEN_ALWAYS;
  } else if ((flags & O_TRUNC) != 0) {
    disposition = TRUNCATE_EXISTING;
  }
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  // The owner's write bit is the one part of `mode` used here: 0444 makes a read-only file, 0600 a
  // normal one. The handle opened here can still write to it.
  if ((flags & O_CREAT) != 0 && (mode & 0200) == 0) attributes = FILE_ATTRIBUTE_READONLY;
  HANDLE h = ::CreateFileW(widen(path).c_str(), desired, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    last_errno();
    return -1;
  }
  // Binary mode switches off newline translation, so byte counts and contents stay exact; the
  // descriptor is not passed on to child processes.
  int crt = _O_BINARY | _O_NOINHERIT | (flags & O_APPEND);
  if (access == O_RDONLY) crt |= _O_RDONLY;
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crt);
  // On success the descriptor owns the handle and closing it closes both. On failure the handle is
  // still separate and has to be closed here.
  if (fd < 0) {
    int err = errno;
    ::CloseHandle(h);
    errno = err;
  }
  return fd;
}

long read_fd(int fd, void* buf, size_t size) {
  // The runtime takes a 32-bit count and refuses values above INT_MAX, so one call asks for 1 GiB
  // at most. A larger request comes back short, and the caller has to go on reading.
  return ::_read(fd, buf, static_cast<unsigned>(std::min<size_t>(size, 1U << 30)));
}

long read_at(int fd, void* buf, size_t size, uint64_t offset) {
  // Moves the descriptor's position, unlike pread: a following read_fd continues after the bytes
  // read here.
  if (::_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return -1;
  return read_fd(fd, buf, size);
}

int close_fd(int fd) { return ::_close(fd) == 0 ? 0 : errno; }

int sync_fd(int fd) { return ::_commit(fd) == 0 ? 0 : errno; }

void advise_sequential(int /*fd*/) {}

// Does nothing and reports success; access lists are set by path in set_mode.
int set_mode_fd(int /*fd*/, mode_t /*mode*/) { return 0; }

int set_mode(const std::string& path, mode_t mode) {
  // Modes that grant anything to group or others leave the file with the access list it already
  // has.
  if (!private_mode(mode)) return 0;
  return owner_only().apply(widen(path)) ? 0 : last_errno();
}

int can_enter(const std::string& /*dir*/) { return 0; }

int remove_file(const std::string& path) {
  if (::DeleteFileW(widen(path).c_str())) return 0;
  return last_errno();
}

// Replaces an existing target. The call returns after the move has reached the disk, which is why
// sync_dir has nothing to do.
int rename_path(const std::string& from, const std::string& to) {
  const std::wstring wfrom = widen(from);
  const std::wstring wto = widen(to);
  // A file that another process has open cannot be replaced until it is
  // closed; readers hold a file for moments, so the rename is tried again
  // for up to a second before the refusal counts.
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    DWORD code = ::GetLastError();
    // Attempts 0 to 50 with 20 ms between them make up the second. Other codes fail at once,
    // whereas a lasting refusal costs the full wait.
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || attempt >= 50) {
      ::SetLastError(code);
      return last_errno();
    }
    ::Sleep(20);
  }
}

int hard_link(const std::string& from, const std::string& to) {
  // CreateHardLinkW takes the new name first, the reverse of link.
  if (::CreateHardLinkW(widen(to).c_str(), widen(from).c_str(), nullptr)) return 0;
  return last_errno();
}

FileInfo stat_path(const std::string& path, Follow follow) {
  FileInfo info;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // Reports on the name itself and does not go through a link. On failure errno is set and the
  // default FileInfo returned.
  if (!::GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) {
    last_errno();
    return info;
  }
  // With Follow::kYes this test drops out, and a link is classed as folder or file by its own
  // directory attribute.
  if (follow == Follow::kNo && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    info.type = FileType::kLink;
  } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.type = FileType::kDir;
  } else {
    info.type = FileType::kFile;
  }
  // The size comes in two halves: high 1 and low 5 give 4294967301.
  info.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  bool read_only = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  // There are no mode bits to read, so a plausible value is made up from the type and the
  // read-only attribute.
  info.mode = info.type == FileType::kDir ? 0755 : read_only ? 0444 : 0644;
  info.owned_by_me = true;
  return info;
}

// Opening the search already delivers the first entry, hence a loop that tests at its end.
Result<std::vector<DirEntry>> list_dir(const std::string& path) {
  WIN32_FIND_DATAW data{};
  std::wstring pattern = widen(join(path, "*"));
  // FindExInfoBasic leaves out the short 8.3 names, which are not used here.
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    // An empty drive root answers "no files"; a folder always has "." entries.
    if (code == ERROR_FILE_NOT_FOUND && stat_path(path).type == FileType::kDir) return std::vector<DirEntry>();
    int err = errno_of(code);
    Error e = errno_error("open", path, err);
    errno = err;  // for callers that tell a missing folder apart
    return e;
  }
  std::vector<DirEntry> out;
  do {
    std::string name = narrow(data.cFileName);
    // In a do loop `continue` jumps to the condition, so the search still moves on.
    if (name == "." || name == "..") continue;
    DirEntry entry{name, FileType::kFile};
    // Tested before the directory attribute because a link to a folder carries both.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      entry.type = FileType::kLink;
    } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      entry.type = FileType::kDir;
    }
    out.push_back(std::move(entry));
  } while (::FindNextFileW(h, &data));
  // Taken before FindClose, which could change it. The loop ends alike at the last entry and on an
  // error, and this code tells which it was.
  DWORD code = ::GetLastError();
  ::FindClose(h);
  if (code != ERROR_NO_MORE_FILES) return errno_error("readdirent", path, errno_of(code));
  return out;
}

Result<std::string> real_path(const std::string& path) {
  // Access 0 is enough to ask for the name, so files that may not be read resolve as well.
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder.
  win32::Handle h(::CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return errno_error("realpath", path, last_errno());
  DWORD n = ::GetFinalPathNameByHandleW(h.get(), nullptr, 0, FILE_NAME_NORMALIZED);
  if (n == 0) return errno_error("realpath", path, last_errno());
  // The first call counts the terminating null, the second does not.
  std::wstring out(n, L'\0');
  n = ::GetFinalPathNameByHandleW(h.get(), out.data(), n, FILE_NAME_NORMALIZED);
  // A result as large as the buffer means that the path grew between the two calls, and the buffer
  // was not filled.
  if (n == 0 || n >= out.size()) return errno_error("realpath", path, last_errno());
  out.resize(n);
  // "\\?\C:\x" becomes "C:\x"; "\\?\UNC\host\share" becomes "\\host\share".
  if (out.starts_with(L"\\\\?\\UNC\\")) {
    // Must be tested before the shorter prefix, which matches this form too. Eight characters go,
    // and the two leading backslashes are put back.
    out = L"\\\\" + out.substr(8);
  } else if (out.starts_with(L"\\\\?\\")) {
    out = out.substr(4);
  }
  return narrow(out);
}

Result<std::string> executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return errno_error("locate", "the running executable", last_errno());
    // A full buffer means the path was cut off. The size then doubles, 260, 520, 1040, until the
    // name fits with room to spare.
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> read_file(const std::string& path, size_t limit) {
  // open_fd shares the file for writing and deletion, so a read in progress does not keep
  // write_atomic in another process from replacing it.
  int fd = open_fd(path, O_RDONLY);
  if (fd < 0) return errno_error("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    long n = read_fd(fd, buf, sizeof buf);
    if (n < 0) {
      int err = errno;
      ::_close(fd);
      return errno_error("read", path, err);
    }
    if (n == 0) break;
    // Each accepted chunk fitted into the rest, so out.size() stays at or below limit and the
    // subtraction cannot wrap.
    if (static_cast<size_t>(n) > limit - out.size()) {
      ::_close(fd);
      return fail(fmt::format("read {}: file is larger than {} bytes", path, limit));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::_close(fd);
  return out;
}

// True for folders as well as files.
bool exists(const std::string& path) { return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool is_dir(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Makes missing parents first, then the folder. `created` lists them outermost first and keeps
// those made before a failure.
Status make_dirs(const std::string& path, mode_t mode, std::vector<std::string>* created) {
  if (path.empty()) return {};
  if (is_dir(path)) return {};
  std::string parent = dir_name(path);
  // The recursion stops at a parent that is its own parent, such as a drive root, which cannot be
  // created.
  if (parent != path && parent != "." && dir_name(parent) != parent) {
    if (auto st = make_dirs(parent, mode, created); !st) return st;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, owner_only().descriptor(), FALSE};
  // A private mode hands the access list over at creation, so the folder does not exist for a
  // moment with the inherited one.
  bool made = ::CreateDirectoryW(widen(path).c_str(), private_mode(mode) && sa.lpSecurityDescriptor ? &sa : nullptr);
  if (made) {
    if (created != nullptr) created->push_back(path);
  } else if (::GetLastError() != ERROR_ALREADY_EXISTS) {
    return errno_error("mkdir", path, last_errno());
  }
  // The name may be taken by a file or by a folder another process has just made; this tells
  // which.
  if (!is_dir(path)) return fail("mkdir " + path + ": not a directory");
  return {};
}

// Links are not resolved here, and write_atomic in this implementation works on the given path
// directly.
Result<std::string> link_target(const std::string& path) { return path; }

Status sync_dir(const std::string& /*dir*/) {
  // A folder cannot be flushed on Windows; MoveFileExW's write-through
  // puts the rename itself on disk.
  return {};
}

// Repeats with a new suffix when the name is taken; any other error ends the loop. The process id
// in the name is what orphaned_names reads later. The caller owns the descriptor and the file.
Result<OwnedTemp> create_owned_temp(const std::string& dir, const std::string& prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = join(dir, prefix + std::to_string(::GetCurrentProcessId()) + "-" + random_suffix());
    // The 0600 merely keeps the file from being read-only; write_atomic puts the access list on
    // afterwards.
    int fd = open_fd(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) return OwnedTemp{fd, path};
    if (errno != EEXIST) break;
  }
  int err = errno;
  Error e = errno_error("open", join(dir, prefix + "*"), err);
  errno = err;
  return e;
}

namespace {

// The names "<prefix><pid>-*" in `dir` whose process no longer exists.
std::vector<std::string> orphaned_names(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  auto entries = list_dir(dir);
  // A folder that cannot be listed yields nothing to remove.
  if (!entries) return names;
  for (const auto& e : *entries) {
    std::string_view name = e.name;
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    auto dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos) continue;
    DWORD pid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
    // As the type is unsigned, from_chars accepts no minus sign. "12x-" fails because the digits
    // end before the dash, and 0 is no ordinary process.
    if (ec != std::errc() || end != rest.data() + dash || pid == 0) continue;
    // Files of this process may be in use by another thread, so they are kept.
    if (pid == ::GetCurrentProcessId() || process_alive(pid)) continue;
    names.emplace_back(name);
  }
  return names;
}

}  // namespace

void remove_orphaned_temps(const std::string& dir, const std::string& prefix) {
  for (const auto& name : orphaned_names(dir, prefix)) (void)remove_file(join(dir, name));
}

Result<std::string> create_owned_temp_dir(const std::string& dir, const std::string& prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = join(dir, prefix + std::to_string(::GetCurrentProcessId()) + "-" + random_suffix());
    SECURITY_ATTRIBUTES sa{sizeof sa, owner_only().descriptor(), FALSE};
    // Created with the user's own access list whatever the caller is, there being no mode to
    // choose by.
    if (::CreateDirectoryW(widen(path).c_str(), sa.lpSecurityDescriptor ? &sa : nullptr)) return path;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  return errno_error("mkdir", join(dir, prefix + "*"), last_errno());
}

void remove_orphaned_temp_dirs(const std::string& dir, const std::string& prefix) {
  for (const auto& name : orphaned_names(dir, prefix)) {
    const std::string path = join(dir, name);
    // Links are not followed into.
    if (stat_path(path, Follow::kNo).type != FileType::kDir) continue;
    std::error_code ec;
    std::filesystem::remove_all(to_path(path), ec);
  }
}

// The order carries the guarantee: access list, data, flush, close, and the rename last, so the
// old file stays intact until the new one is complete. Each failure before that removes the
// temporary file.
Status write_atomic(const std::string& path, const std::string& data, mode_t mode) {
  const std::string dir = dir_name(path);
  const std::string prefix = "." + base_name(path) + ".tmp-";
  remove_orphaned_temps(dir, prefix);
  auto temp = create_owned_temp(dir, prefix);
  if (!temp) {
    int err = errno;
    return errno_error("create temporary file for", path, err);
  }
  const int fd = temp->fd;
  const std::string& tmpl = temp->path;
  RemoveOnSignal guard(tmpl);
  // Takes the code as an argument because closing and deleting may both change errno.
  auto cleanup = [&](const std::string& what, int err) {
    ::_close(fd);
    (void)remove_file(tmpl);
    return errno_error(what, path, err);
  };
  // Set before the first byte is written, so private data does not lie under a wider access list.
  if (int err = set_mode(tmpl, mode); err != 0) return cleanup("chmod", err);
  if (int err = write_all(fd, data); err != 0) return cleanup("write", err);
  if (int err = sync_fd(fd); err != 0) return cleanup("fsync", err);
  // The descriptor is spent even when close fails, so cleanup, which would close it again, is not
  // used.
  if (::_close(fd) != 0) {
    int err = errno;
    (void)remove_file(tmpl);
    return errno_error("close", path, err);
  }
  if (int err = rename_path(tmpl, path); err != 0) {
    (void)remove_file(tmpl);
    return errno_error("rename", path, err);
  }
  return {};
}

namespace {

// Paths the console control handler removes; a slot holds a string owned by
// its guard.
constexpr int kSignalSlots = 8;
// Stored as UTF-16 so the handler can delete without converting or allocating. Null marks a free
// slot.
std::atomic<const wchar_t*> g_remove[kSignalSlots];
std::atomic<int> g_guards{0};

// Windows calls this on a thread of its own while the program goes on running, which is why the
// slots are atomic.
BOOL WINAPI remove_on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      for (auto& slot : g_remove) {
        // Works although the file is still open, since open_fd shares it for deletion.
        if (const wchar_t* path = slot.load()) ::DeleteFileW(path);
      }
      break;
    default:
      break;
  }
  // The event takes its earlier course: the next handler, by default the
  // end of the process.
  return FALSE;
}

}  // namespace

RemoveOnSignal::RemoveOnSignal(const std::string& path) {
  std::wstring wide = widen(path);
  auto* copy = new wchar_t[wide.size() + 1];
  // The count includes the terminating null.
  std::memcpy(copy, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  for (int i = 0; i < kSignalSlots; ++i) {
    const wchar_t* expected = nullptr;
    if (g_remove[i].compare_exchange_strong(expected, copy)) {
      m_slot = i;
      break;
    }
  }
  // Every slot is taken: the guard does nothing, and a leftover file waits for
  // remove_orphaned_temps.
  if (m_slot < 0) {
    delete[] copy;
    return;
  }
  // The first guard registers the handler and the last one removes it, so outside a write events
  // go straight to the others.
  if (g_guards++ == 0) ::SetConsoleCtrlHandler(remove_on_console_event, TRUE);
}

RemoveOnSignal::~RemoveOnSignal() {
  if (m_slot < 0) return;
  if (--g_guards == 0) ::SetConsoleCtrlHandler(remove_on_console_event, FALSE);
  // exchange empties the slot first, so a handler starting later does not see the freed string.
  delete[] g_remove[m_slot].exchange(nullptr);
}

Result<FileLock> FileLock::acquire(const std::string& path, mode_t mode) {
  int fd = open_fd(path, O_RDWR | O_CREAT, mode);
  // A lock file that this user may not write can still be locked through a handle with read
  // access. If this fails too, its error is the one reported.
  if (fd < 0) fd = open_fd(path, O_RDONLY);
  if (fd < 0) return errno_error("open", path, errno);
  auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  OVERLAPPED at{};
  // Offset 0 with both length halves at the maximum covers the whole file. Without
  // LOCKFILE_FAIL_IMMEDIATELY the call waits for the holder.
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at)) {
    int err = last_errno();
    ::_close(fd);
    return errno_error("lock", path, err);
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (m_fd >= 0) ::_close(m_fd);  // closing releases the lock
}

namespace {

// The lock lies past any content, so that the holder's process id stays
// readable to those who are refused.
constexpr DWORD kLockOffsetHigh = 0x40000000;

}  // namespace

// Never waits. Windows does not tell who holds a lock, so the holder writes its process id into
// the file and a refused caller reads it there.
Result<LockAttempt> ProcessLock::try_acquire(const std::string& path, mode_t mode) {
  int fd = open_fd(path, O_RDWR | O_CREAT, mode);
  if (fd < 0) return errno_error("open", path, errno);
  auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  OVERLAPPED at{};
  // The high half puts the offset at 2 to the power of 62. Locks here also block reads of the
  // locked range by others, so it must not touch the digits at the start.
  at.OffsetHigh = kLockOffsetHigh;
  // A length of one byte is enough, since every contender asks for the same byte.
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    std::string pid = std::to_string(::GetCurrentProcessId());
    // Emptied first, or 678 written over 12345 would read as 67845. A failed write is ignored: the
    // lock holds, and others then see an unknown holder.
    if (::_chsize_s(fd, 0) == 0 && ::_lseeki64(fd, 0, SEEK_SET) == 0) (void)write_all(fd, pid);
    LockAttempt got;
    got.lock.emplace(ProcessLock(fd));
    return got;
  }
  DWORD code = ::GetLastError();
  // Both codes mean that the byte is locked by someone else; the rest are real failures.
  if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
    ::_close(fd);
    return errno_error("lock", path, errno_of(code));
  }
  char buf[16] = {};
  // Up to 15 characters, more than the 10 digits of the largest 32-bit id.
  long n = ::_lseeki64(fd, 0, SEEK_SET) == 0 ? read_fd(fd, buf, sizeof buf - 1) : -1;
  ::_close(fd);
  LockAttempt taken;
  pid_t holder = 0;
  if (n > 0) {
    auto [end, ec] = std::from_chars(buf, buf + n, holder);
    // Text that is not a number, or one that does not fit, gives 0 for unknown. So does an empty
    // file, as when the holder has locked but not yet written.
    if (ec != std::errc() || holder < 0) holder = 0;
  }
  taken.holder = holder;
  return taken;
}

ProcessLock::~ProcessLock() {
  if (m_fd >= 0) ::_close(m_fd);  // closing drops the lock
}

// No mode can be read back from a file, so the answer is the fallback even when the file exists.
mode_t mode_or(const std::string& /*path*/, mode_t fallback) { return fallback; }

Result<uint64_t> free_space(const std::string& path) {
  ULARGE_INTEGER avail{};
  // The first output counts the bytes open to the calling user, so a quota is taken into account.
  if (!::GetDiskFreeSpaceExW(widen(path).c_str(), &avail, nullptr, nullptr)) {
    return errno_error("statfs", path, last_errno());
  }
  return static_cast<uint64_t>(avail.QuadPart);
}

long write_once(int fd, std::string_view data) {
  // Writes 1 GiB at most and returns the count, which may be less than the size of `data`.
  return ::_write(fd, data.data(), static_cast<unsigned>(std::min<size_t>(data.size(), 1U << 30)));
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // Larger data goes out in pieces: 3 GiB takes at least three rounds, each dropping what was
    // written from the front.
    int n = ::_write(fd, data.data(), static_cast<unsigned>(std::min<size_t>(data.size(), 1U << 30)));
    if (n < 0) return errno;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace tandaru::fs
