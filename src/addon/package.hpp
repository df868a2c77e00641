#pragma once
// Packing an addon folder into a ZIP archive in memory.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/zip.hpp"

namespace tandaru::addon {

// True for names that never go into an addon archive: environment files
// (ending in ".env"), Git metadata (beginning with ".git") and installed
// packages (beginning with "node_modules"). Judged on the last path element.
bool excluded_name(std::string_view name);

// An item whose name is not excluded but that is still not packed: a link
// that does not stay inside the folder, a pipe, a socket, a device.
struct SkippedItem {
  std::string path;  // relative to the addon folder, "/" separators
  std::string reason;
};

// The files to pack, depth-first with each folder's entries in byte order,
// named relative to `folder` with "/" separators. Excluded folders are skipped
// whole. Only regular files are packed; a symbolic link is packed (with its
// target's bytes, under the link's own name) only when it resolves to a
// regular file inside `folder` that is not itself excluded, and is skipped
// otherwise. Skipped items are added to `skipped` when given. Any error while
// walking stops the walk.
Result<std::vector<zip::EntrySpec>> collect_addon_files(const std::string& folder,
                                                        std::vector<SkippedItem>* skipped = nullptr);

// Entry names among `files` that look like secrets: ".env.*" (but not
// ".env.example"), ".npmrc", "id_rsa*", "*.pem", "*.key", judged on the last
// path element.
std::vector<std::string> secret_looking_entries(const std::vector<zip::EntrySpec>& files);

// The archive of collect_addon_files: deflate, no times, no attributes.
Result<std::string> create_addon_zip(const std::string& folder, const zip::WriteOptions& options = {});

}  // namespace tandaru::addon
