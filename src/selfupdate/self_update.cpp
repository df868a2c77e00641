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
#include <functional>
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
    if (!is_sha256_hex(*digest)) {
      return fail("checksums.txt lists no valid SHA-256 digest for " + asset + " (expected 64 hexadecimal digits)");
    }
    return *digest;
  }
  return fail("checksums.txt has no entry for " + asset + " - no published build for " + platform.os + "/" +
              platform.arch);
}

Result<std::string> download_verified(const std::string& url, const std::string& expected, const std::string& exe_path,
                                      const std::function<void(uint64_t, uint64_t)>& progress) {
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
  download::StreamOptions options;
  if (progress) options.progress = [&progress](size_t done, size_t total) { progress(done, total); };
  auto got = download::stream_hashed(url, create, options);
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

namespace {

// The running executable and the digests to compare.
struct Comparison {
  std::string exe;
  std::string asset;
  std::string remote;
  std::string local;
};

// Prints the heading lines and compares the running executable with the
// published build; `before_fetch` runs once the executable is known.
Result<Comparison> compare_with_published(const UpdateOptions& options, std::ostream& out,
                                          const std::function<void(const std::string& exe)>& before_fetch) {
  out << "🔄 Checking for updates...\n";
  out << "📋 Current version: " << (options.version.empty() ? "unknown" : options.version) << "\n" << std::flush;

  Comparison c;
  c.exe = options.exe_path;
  if (c.exe.empty()) {
    auto located = current_binary_path();
    if (!located) return located.error();
    c.exe = *located;
  }
  if (before_fetch) before_fetch(c.exe);

  c.asset = asset_name(options.platform);
  auto remote = fetch_remote_checksum(options.base_url, c.asset, options.platform);
  if (!remote) return remote.error();
  c.remote = *remote;

  auto local = file_sha256(c.exe);
  if (!local) return local.error().context("reading " + c.exe);
  c.local = *local;
  return c;
}

}  // namespace

Result<bool> check_update(const UpdateOptions& options, std::ostream& out) {
  auto c = compare_with_published(options, out, nullptr);
  if (!c) return c.error();
  if (c->local == c->remote) {
    out << "✅ Already on the latest published build - nothing to do.\n";
    return false;
  }
  out << "📦 New build available\n💡 Run 'tandaru update' to install it.\n";
  return true;
}

Status run_update(const UpdateOptions& options, std::ostream& out) {
  // What an earlier update may have left behind goes first.
  auto compared = compare_with_published(options, out, [](const std::string& exe) {
    ::unlink((exe + ".old").c_str());
    fs::remove_orphaned_temps(fs::dir_name(exe), kTempPrefix);
  });
  if (!compared) return compared.error();
  const std::string& exe = compared->exe;
  const std::string& asset = compared->asset;
  const std::string& remote = compared->remote;
  const bool same = compared->local == remote;

  if (same && !options.force) {
    out << "✅ Already on the latest published build - nothing to do.\n";
    return {};
  }
  if (same) {
    out << "🔄 Force update requested - re-downloading the same build...\n";
  } else {
    out << "📦 New build available\n";
  }
  out << "📥 Downloading " << asset << "...\n" << std::flush;

  auto downloaded = download_verified(options.base_url + "/" + asset, remote, exe, options.progress);
  if (options.progress_done) options.progress_done();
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
