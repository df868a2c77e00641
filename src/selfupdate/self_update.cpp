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

#include "base/download.hpp"
#include "base/fs.hpp"
#include "base/sha256.hpp"

namespace tandaru::selfupdate {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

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
  if (n <= 0) return fail("locating the running binary: readlink /proc/self/exe: " + errno_text(errno));
  path.assign(buf, static_cast<size_t>(n));
  // The kernel's link is already resolved; realpath settles anything left
  // (a bind mount, a relative part) and is skipped when it fails.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) path = resolved;
  return path;
}

Result<std::string> fetch_remote_checksum(const std::string& base_url, const std::string& asset,
                                          const Platform& platform) {
  auto text = download::fetch_checksum_list(base_url + "/checksums.txt", std::chrono::milliseconds(0));
  if (!text) return text.error();
  if (auto digest = find_listed_digest(*text, asset)) return *digest;
  return fail("checksums.txt has no entry for " + asset + " - no published build for " + platform.os + "/" +
              platform.arch);
}

Result<std::string> download_verified(const std::string& url, const std::string& expected,
                                      const std::string& exe_path) {
  const std::string dir = fs::dir_name(exe_path);
  std::optional<Error> create_error;
  auto create = [&]() -> Result<download::CreatedFile> {
    std::string path = fs::join(dir, ".tandaru-update-XXXXXX");
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      create_error = Error("creating a temp file in " + dir + ": open " + fs::join(dir, ".tandaru-update-*") + ": " +
                           errno_text(e));
      return *create_error;
    }
    return download::CreatedFile{fd, path};
  };
  auto got = download::stream_hashed(url, create);
  if (create_error) return *create_error;
  if (!got) return got.error().wrap("downloading " + url + ": " + got.error().message());

  // Removes the verified file again on every way out but success.
  struct Unlink {
    std::string path;
    ~Unlink() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } guard{got->path};
  if (got->digest != expected) {
    return fail("checksum mismatch for " + url + " (expected " + expected + ", got " + got->digest + ") - aborting");
  }
  if (::chmod(got->path.c_str(), 0755) != 0) {
    int e = errno;
    return fail("making the downloaded binary executable: chmod " + got->path + ": " + errno_text(e));
  }
  guard.path.clear();
  return got->path;
}

Status replace_binary(const std::string& exe_path, const std::string& new_path) {
  const std::string old_path = exe_path + ".old";
  ::unlink(old_path.c_str());
  if (::rename(exe_path.c_str(), old_path.c_str()) != 0) {
    int e = errno;
    return fail("rename " + exe_path + " " + old_path + ": " + errno_text(e));
  }
  if (::rename(new_path.c_str(), exe_path.c_str()) != 0) {
    int e = errno;
    // Put the old executable back so the path never stays empty.
    (void)::rename(old_path.c_str(), exe_path.c_str());
    return fail("rename " + new_path + " " + exe_path + ": " + errno_text(e));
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
  if (!local) return local.error().wrap("reading " + exe + ": " + local.error().message());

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
