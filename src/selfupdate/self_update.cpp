#include "selfupdate/self_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

// Downloads wait under "<prefix><pid>-<random>" beside the executable.
constexpr const char* kTempPrefix = ".tandaru-update-";

}  // namespace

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
  auto text = download::fetch_checksum_list(base_url + "/checksums.txt", std::chrono::milliseconds(0));
  if (!text) return text.error();
  if (auto digest = find_listed_digest(*text, asset)) {
    // A digest of any other form could never match: stop before a long
    // download that would only end in a mismatch.
    const bool hex = std::all_of(digest->begin(), digest->end(),
                                 [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    if (digest->size() != 64 || !hex) {
      return fail("checksums.txt lists no valid SHA-256 digest for " + asset + " (expected 64 hexadecimal digits)");
    }
    return *digest;
  }
  return fail("checksums.txt has no entry for " + asset + " - no published build for " + platform.os + "/" +
              platform.arch);
}

Result<std::string> download_verified(const std::string& url, const std::string& expected,
                                      const std::string& exe_path) {
  const std::string dir = fs::dir_name(exe_path);
  std::optional<Error> create_error;
  // Ctrl+C or a termination request during the download removes the file.
  std::optional<fs::RemoveOnSignal> remove_on_signal;
  auto create = [&]() -> Result<download::CreatedFile> {
    auto temp = fs::create_owned_temp(dir, kTempPrefix);
    if (!temp) {
      create_error = temp.error().context("creating a temp file in " + dir);
      return *create_error;
    }
    remove_on_signal.emplace(temp->path);
    return download::CreatedFile{temp->fd, temp->path};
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
    return errno_error("chmod", got->path, e).context("making the downloaded binary executable");
  }
  guard.path.clear();
  return got->path;
}

Status replace_binary(const std::string& exe_path, const std::string& new_path) {
  const std::string old_path = exe_path + ".old";
  ::unlink(old_path.c_str());
  // The current file gets its ".old" name as a second link, and the new one
  // then takes the executable's name in one rename: at no moment is there
  // no executable under that name.
  if (::link(exe_path.c_str(), old_path.c_str()) == 0) {
    if (::rename(new_path.c_str(), exe_path.c_str()) != 0) {
      int e = errno;
      ::unlink(old_path.c_str());
      return errno_error("rename", new_path + " " + exe_path, e);
    }
    (void)fs::sync_dir(fs::dir_name(exe_path));
    ::unlink(old_path.c_str());
    return {};
  }
  // Where the file system has no hard links: the old executable moves aside
  // first, and comes back when the second rename fails.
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
  fs::remove_orphaned_temps(fs::dir_name(exe), kTempPrefix);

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
  fs::RemoveOnSignal remove_on_signal(*downloaded);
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
