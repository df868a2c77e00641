#pragma once
// Replaces the running executable with the published build for its platform.
// The published checksums.txt lists one SHA-256 digest per build; the running
// executable is out of date exactly when its own digest differs from the
// listed one. The new build is streamed into a temporary file beside the
// executable, hashed on the way, and swapped in by renames.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "base/download.hpp"
#include "base/error.hpp"
#include "base/platform.hpp"
#include "base/settings.hpp"

namespace tandaru::selfupdate {

// The platform the tool was built for names its published build.
using Platform = BuildPlatform;
using tandaru::build_platform;

// "tandaru-<os>-<arch>", plus ".exe" for Windows builds.
std::string asset_name(const Platform& platform);

// The settings' `dist_url` followed by "/brisel-cli/dist".
Result<std::string> update_base_url(const Settings& settings);

// Only this much of checksums.txt is read.
inline constexpr size_t kChecksumListLimit = download::kChecksumListLimit;

// The running executable's path with symbolic links resolved (the unresolved
// path when resolving fails).
Result<std::string> current_binary_path();

// The digest listed for `asset` in <base_url>/checksums.txt, in lower case.
Result<std::string> fetch_remote_checksum(const std::string& base_url, const std::string& asset,
                                          const Platform& platform);

// Downloads `url` into a new ".tandaru-update-*" file in the folder of
// `exe_path`, hashing while writing, and checks the digest against
// `expected`. Returns the path of the verified file (mode 0755); on any
// failure no temporary file is left behind. `progress`, when set, receives
// the bytes so far and the total (0 when unknown).
Result<std::string> download_verified(const std::string& url, const std::string& expected, const std::string& exe_path,
                                      const std::function<void(uint64_t, uint64_t)>& progress = nullptr);

// Swaps `new_path` in at `exe_path`, keeping the old executable as
// "<exe_path>.old" until the swap succeeded. When the second rename fails the
// old executable is renamed back. Where the system has hard links and lets a
// running executable's name be replaced (POSIX), the ".old" name is a second
// link and the new file takes the name in one rename, so the name never goes
// missing; elsewhere (Windows) replace_by_renames.
Status replace_binary(const std::string& exe_path, const std::string& new_path);

// The swap through renames alone: any "<exe_path>.old" is deleted, the
// executable renamed to it, the new file renamed to the executable's name
// (on failure the old one is renamed back), and the ".old" file deleted,
// which Windows refuses while the old program runs: the next update's start
// removes it then.
Status replace_by_renames(const std::string& exe_path, const std::string& new_path);

struct UpdateOptions {
  std::string base_url;
  std::string version;  // the build's version label; empty is shown as "unknown"
  bool force = false;
  Platform platform;
  // The executable to replace; empty means current_binary_path().
  std::string exe_path;
  // Receives the download's bytes so far and total (0 when unknown).
  std::function<void(uint64_t, uint64_t)> progress;
  // Called when the download ended, before the next line is printed.
  std::function<void()> progress_done;
};

// The lines printed after a failed update (from the empty line on) that
// name another way to install the tool: on Windows the installer script
// run by PowerShell from `installer_url`; elsewhere the Debian package
// (Linux) or the single file, both published below `base_url` (empty when
// unknown).
std::string reinstall_hint(const Platform& platform, const std::string& installer_url, const std::string& base_url);

// The whole update, printing its progress lines to `out`.
Status run_update(const UpdateOptions& options, std::ostream& out);

// Compares the running executable with the published build, fetching only
// checksums.txt and changing nothing; true when the published build differs.
Result<bool> check_update(const UpdateOptions& options, std::ostream& out);

}  // namespace tandaru::selfupdate
