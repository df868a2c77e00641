#include "selfupdate/self_update.hpp"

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
  auto path = fs::executable_path();
  if (!path) return path.error().context("locating the running binary");
  // The kernel's link is already resolved; realpath settles anything left
  // (a bind mount, a relative part) and is skipped when it fails.
  return fs::real_path(*path).value_or(*path);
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
      if (!path.empty()) (void)fs::remove_file(path);
    }
  } guard{got->path};
  if (got->digest != expected) {
    return fail("checksum mismatch for " + url + " (expected " + expected + ", got " + got->digest + ") - aborting");
  }
  if (int e = fs::set_mode(got->path, 0755); e != 0) {
    return errno_error("chmod", got->path, e).context("making the downloaded binary executable");
  }
  guard.path.clear();
  return got->path;
}

std::string reinstall_hint(const Platform& platform, const std::string& installer_url, const std::string& base_url) {
  if (platform.os == "windows") {
    std::string installer = installer_url;
    while (!installer.empty() && installer.back() == '/') installer.pop_back();
    return "\n💡 Or reinstall with the installer:\n   irm " + installer + "/install.ps1 | iex\n";
  }
  std::string out = "\n💡 Or reinstall from " + (base_url.empty() ? "the distribution site" : base_url + "/") + ":\n";
  if (platform.os == "linux")
    out += "   Debian package: sudo apt install ./tandaru_<version>_" + platform.arch + ".deb\n";
  out += "   single file: " + asset_name(platform) + ", checked against checksums.txt, in place of this executable\n";
  return out;
}

Status replace_by_renames(const std::string& exe_path, const std::string& new_path) {
  const std::string old_path = exe_path + ".old";
  (void)fs::remove_file(old_path);
  if (int e = fs::rename_path(exe_path, old_path); e != 0) return errno_error("rename", exe_path + " " + old_path, e);
  if (int e = fs::rename_path(new_path, exe_path); e != 0) {
    // Put the old executable back so the path never stays empty.
    (void)fs::rename_path(old_path, exe_path);
    return errno_error("rename", new_path + " " + exe_path, e);
  }
  // Where the system refuses this while the old program runs (Windows), the
  // next update removes the leftover.
  (void)fs::remove_file(old_path);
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
    (void)fs::remove_file(exe + ".old");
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
  (void)fs::remove_file(*downloaded);
  if (!replaced) {
    return replaced.error().wrap("replacing " + exe + ": " + replaced.error().message() +
                                 "\nIf the file is in a protected folder, re-run with administrator/sudo rights");
  }
  out << "🎉 Updated: " << exe << "\n";
  out << "   Run 'tandaru --version' to see the new version.\n";
  return {};
}

}  // namespace tandaru::selfupdate
