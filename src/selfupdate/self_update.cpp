#include "selfupdate/self_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>

#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/sha256.hpp"

namespace tandaru::selfupdate {

namespace {

// Removes the temporary download unless it was handed over.
class TempFileGuard {
 public:
  TempFileGuard() = default;
  ~TempFileGuard() {
    if (m_fd >= 0) ::close(m_fd);
    if (!m_path.empty()) ::unlink(m_path.c_str());
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;

  void reset(int fd, std::string path) {
    m_fd = fd;
    m_path = std::move(path);
  }
  int fd() const { return m_fd; }
  const std::string& path() const { return m_path; }
  // Closes the file; returns the close error (0 when it worked).
  int close() {
    int fd = m_fd;
    m_fd = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }
  std::string release() {
    std::string p = std::move(m_path);
    m_path.clear();
    return p;
  }

 private:
  int m_fd = -1;
  std::string m_path;
};

bool write_all(int fd, const char* data, size_t size, int* err) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Platform build_platform() {
  Platform p;
#if defined(_WIN32)
  p.os = "windows";
#elif defined(__APPLE__)
  p.os = "darwin";
#elif defined(__FreeBSD__)
  p.os = "freebsd";
#else
  p.os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  p.arch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  p.arch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  p.arch = "386";
#elif defined(__arm__)
  p.arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  p.arch = "riscv64";
#else
  p.arch = "unknown";
#endif
  return p;
}

std::string asset_name(const Platform& platform) {
  std::string name = "tandaru-" + platform.os + "-" + platform.arch;
  if (platform.os == "windows") name += ".exe";
  return name;
}

Result<std::string> update_base_url(const Settings& settings) {
  auto dist = settings.require("dist_url");
  if (!dist) return dist.error();
  std::string base = *dist;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/brisel-cli/dist";
}

Result<std::string> current_binary_path() {
  std::string path;
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return errno_error("readlink", "/proc/self/exe", errno).context("locating the running binary");
  path.assign(buf, static_cast<size_t>(n));
  // The kernel's link is already resolved; realpath settles anything left
  // (a bind mount, a relative part) and is skipped when it fails.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) path = resolved;
  return path;
}

Result<std::string> fetch_remote_checksum(const std::string& base_url, const std::string& asset,
                                          const Platform& platform) {
  http::Request req;
  req.url = base_url + "/checksums.txt";
  std::string text;
  long status = 0;
  bool limit_reached = false;
  req.on_head = [&](const http::Response& head) {
    status = head.status;
    return head.status == 200;
  };
  req.sink = [&](const char* data, size_t size) {
    size_t room = kChecksumListLimit - text.size();
    text.append(data, std::min(size, room));
    if (text.size() < kChecksumListLimit) return true;
    // Enough read: stop the transfer instead of reading the rest.
    limit_reached = true;
    return false;
  };
  auto resp = http::perform(req);
  if (!resp && !limit_reached) return resp.error().context("fetching checksums.txt");
  if (resp) status = resp->status;
  if (status != 200) return fail("fetching checksums.txt: HTTP " + http::status_text(status));

  if (auto digest = find_listed_digest(text, asset)) return *digest;
  return fail("checksums.txt has no entry for " + asset + " - no published build for " + platform.os + "/" +
              platform.arch);
}

Result<std::string> download_verified(const std::string& url, const std::string& expected,
                                      const std::string& exe_path) {
  const std::string dir = fs::dir_name(exe_path);
  TempFileGuard temp;
  Sha256 hasher;
  long status = 0;
  std::optional<Error> create_error;
  int write_errno = 0;

  http::Request req;
  req.url = url;
  // The temporary file is created only once the answer is known to be 200.
  req.on_head = [&](const http::Response& head) {
    status = head.status;
    if (head.status != 200) return false;
    std::string path = fs::join(dir, ".tandaru-update-XXXXXX");
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      create_error =
          errno_error("open", fs::join(dir, ".tandaru-update-*"), e).context("creating a temp file in " + dir);
      return false;
    }
    temp.reset(fd, path);
    return true;
  };
  req.sink = [&](const char* data, size_t size) {
    hasher.update(data, size);
    return write_all(temp.fd(), data, size, &write_errno);
  };

  auto resp = http::perform(req);
  if (create_error) return *create_error;
  if (!resp) {
    if (temp.fd() >= 0) temp.close();
    if (write_errno != 0) return errno_error("write", temp.path(), write_errno).context("downloading " + url);
    return resp.error().context("downloading " + url);
  }
  status = resp->status;
  if (status != 200) return fail("downloading " + url + ": HTTP " + http::status_text(status));
  if (temp.fd() < 0) return fail("downloading " + url + ": no temporary file was created");

  // Flush to disk before the file can be renamed over the executable, so a
  // crash right after the swap cannot leave an empty program behind.
  int sync_errno = ::fsync(temp.fd()) == 0 ? 0 : errno;
  int close_errno = temp.close();
  if (sync_errno != 0) return errno_error("sync", temp.path(), sync_errno).context("downloading " + url);
  if (close_errno != 0) return errno_error("close", temp.path(), close_errno).context("downloading " + url);

  std::string got = hasher.hex_digest();
  if (got != expected) {
    return fail("checksum mismatch for " + url + " (expected " + expected + ", got " + got + ") - aborting");
  }
  if (::chmod(temp.path().c_str(), 0755) != 0) {
    int e = errno;
    return errno_error("chmod", temp.path(), e).context("making the downloaded binary executable");
  }
  return temp.release();
}

Status replace_binary(const std::string& exe_path, const std::string& new_path) {
  const std::string old_path = exe_path + ".old";
  ::unlink(old_path.c_str());
  if (::rename(exe_path.c_str(), old_path.c_str()) != 0) {
    int e = errno;
    return errno_error("rename", exe_path + " " + old_path, e);
  }
  if (::rename(new_path.c_str(), exe_path.c_str()) != 0) {
    int e = errno;
    // Put the old executable back so the path never stays empty.
    (void)::rename(old_path.c_str(), exe_path.c_str());
    return errno_error("rename", new_path + " " + exe_path, e);
  }
  // Where the system refuses this while the old program runs, the next
  // update removes the leftover.
  ::unlink(old_path.c_str());
  return {};
}

Status run_update(const UpdateOptions& options, std::ostream& out) {
  out << "🔄 Checking for updates...\n";
  out << "📋 Current version: " << (options.version.empty() ? "unknown" : options.version) << "\n" << std::flush;

  std::string exe = options.exe_path;
  if (exe.empty()) {
    auto located = current_binary_path();
    if (!located) return located.error();
    exe = *located;
  }
  // What an earlier update may have left behind.
  ::unlink((exe + ".old").c_str());

  const std::string asset = asset_name(options.platform);
  auto remote = fetch_remote_checksum(options.base_url, asset, options.platform);
  if (!remote) return remote.error();

  auto local = file_sha256(exe);
  if (!local) return local.error().context("reading " + exe);

  if (*local == *remote && !options.force) {
    out << "✅ Already on the latest published build - nothing to do.\n";
    return {};
  }
  if (*local == *remote) {
    out << "🔄 Force update requested - re-downloading the same build...\n";
  } else {
    out << "📦 New build available\n";
  }
  out << "📥 Downloading " << asset << "...\n" << std::flush;

  auto downloaded = download_verified(options.base_url + "/" + asset, *remote, exe);
  if (!downloaded) return downloaded.error();
  out << "🔐 Checksum verified\n" << std::flush;

  auto replaced = replace_binary(exe, *downloaded);
  // After a successful swap the file no longer exists under this name.
  ::unlink(downloaded->c_str());
  if (!replaced) {
    return replaced.error().wrap("replacing " + exe + ": " + replaced.error().message() +
                                 "\nIf the file is in a protected folder, re-run with administrator/sudo rights");
  }
  out << "🎉 Updated: " << exe << "\n";
  out << "   Run 'tandaru --version' to see the new version.\n";
  return {};
}

}  // namespace tandaru::selfupdate
