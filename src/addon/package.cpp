/*
 * Turns an addon folder into the entry list that the ZIP writer packs. collect_addon_files settles
 * a missing, excluded or single-file path itself and hands a directory to a Walker, whose
 * recursion fills two lists, files and skipped items, moved out once the walk has succeeded.
 * create_addon_zip passes the file list on and leaves the skipped items unreported.
 * secret_looking_entries judges a finished list by entry names alone and opens no file.
 */
#include "addon/package.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/fs.hpp"

namespace tandaru::addon {

namespace {

// Folds a failed resolution into an empty string, which link_target_inside tests for.
std::string real_path(const std::string& path) { return fs::real_path(path).value_or(std::string()); }

class Walker {
 public:
  // m_root_real is computed from m_root, so m_root must stay declared first: members initialise in
  // declaration order.
  explicit Walker(std::string root) : m_root(std::move(root)), m_root_real(real_path(m_root)) {}

  Status walk_dir(const std::string& path, const std::string& rel) {
    auto entries = fs::list_dir(path);
    if (!entries) return entries.error();
    std::vector<std::string> names;
    for (auto& e : *entries) names.push_back(std::move(e.name));
    // Sorting makes the entry order independent of the order list_dir returns.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string child = fmt::format("{}/{}", path, name);
      std::string child_rel = rel.empty() ? name : fmt::format("{}/{}", rel, name);
      // Links are not followed here, so a link to a folder shows up as kLink and is never
      // descended into; a link cycle cannot trap the recursion.
      fs::FileInfo info = fs::stat_path(child, fs::Follow::kNo);
      if (info.type == fs::FileType::kMissing) return errno_error("lstat", child, errno);
      // Tested before the type, so an excluded folder is never entered, and not recorded in
      // m_skipped either.
      if (excluded_name(name)) continue;
      if (info.type == fs::FileType::kDir) {
        if (auto s = walk_dir(child, child_rel); !s) return s;
      } else if (info.type == fs::FileType::kFile) {
        m_files.push_back({child_rel, child, "", false, std::nullopt});
      } else if (info.type == fs::FileType::kLink) {
        std::string reason;
        if (auto target = link_target_inside(child, &reason)) {
          m_files.push_back({child_rel, *target, "", false, std::nullopt});
        } else {
          m_skipped.push_back({child_rel, reason});
        }
      } else {
        m_skipped.push_back({child_rel, "not a regular file"});  // sockets, pipes and devices
      }
    }
    return {};
  }

  std::vector<zip::EntrySpec> take() { return std::move(m_files); }
  std::vector<SkippedItem> take_skipped() { return std::move(m_skipped); }

 private:
  // The resolved target of a link when it is a regular file inside the root
  // and no element of its path inside the root is an excluded name; else
  // nullopt with the reason.
  std::optional<std::string> link_target_inside(const std::string& link, std::string* reason) const {
    *reason = "a link that cannot be followed";
    // The reason is set ahead of each test, so a nullopt return carries the text of the test that
    // failed. Without a resolved root there is nothing to compare with, and every link is refused.
    if (m_root_real.empty()) return std::nullopt;
    std::string target = real_path(link);
    if (target.empty()) return std::nullopt;
    std::string prefix = fs::join(m_root_real, "");
    *reason = "a link that leads outside the addon folder";
    if (!target.starts_with(prefix)) return std::nullopt;
    *reason = "a link to something other than a regular file";
    if (fs::stat_path(target).type != fs::FileType::kFile) return std::nullopt;
    *reason = "a link to an excluded file";
    // walk_dir keeps out of excluded folders, but a link can point into one. For a target at
    // node_modules/x/index.js the first element already matches and the link is refused.
    std::string_view inside = std::string_view(target).substr(prefix.size());
    while (!inside.empty()) {
      size_t slash = inside.find(fs::separator());
      if (excluded_name(inside.substr(0, slash))) return std::nullopt;
      if (slash == std::string_view::npos) break;
      inside.remove_prefix(slash + 1);
    }
    return target;
  }

  std::string m_root;
  std::string m_root_real;
  std::vector<zip::EntrySpec> m_files;
  std::vector<SkippedItem> m_skipped;
};

}  // namespace

// Matching is case-sensitive: "prod.env", ".gitignore" and "node_modules_old" are excluded,
// ".env.local" is not.
bool excluded_name(std::string_view name) {
  return name.ends_with(".env") || name.starts_with(".git") || name.starts_with("node_modules");
}

Result<std::vector<zip::EntrySpec>> collect_addon_files(const std::string& folder, std::vector<SkippedItem>* skipped) {
  // The folder itself is followed when it is a link: the user named it.
  fs::FileInfo info = fs::stat_path(folder);
  if (info.type == fs::FileType::kMissing) return errno_error("lstat", folder, errno);
  if (excluded_name(fs::base_name(folder))) return std::vector<zip::EntrySpec>{};
  if (info.type != fs::FileType::kDir) {
    if (info.type != fs::FileType::kFile) return std::vector<zip::EntrySpec>{};
    // A plain file given in place of a folder becomes a single entry named ".".
    return std::vector<zip::EntrySpec>{{".", folder, "", false, std::nullopt}};
  }
  Walker w(folder);
  if (auto s = w.walk_dir(folder, ""); !s) return s.error();
  // Replaces what the caller's vector held; the returns above leave it untouched.
  if (skipped != nullptr) *skipped = w.take_skipped();
  return w.take();
}

std::vector<std::string> secret_looking_entries(const std::vector<zip::EntrySpec>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    std::string_view name = f.name;
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // A packed link is judged by its own name, not its target's. The prefix test also reports
    // "id_rsa.pub".
    if ((name.starts_with(".env.") && name != ".env.example") || name == ".npmrc" || name.starts_with("id_rsa") ||
        name.ends_with(".pem") || name.ends_with(".key")) {
      out.push_back(f.name);
    }
  }
  return out;
}

Result<std::string> create_addon_zip(const std::string& folder, const zip::WriteOptions& options) {
  auto files = collect_addon_files(folder);
  if (!files) return files.error();
  return zip::write_archive(*files, options);
}

}  // namespace tandaru::addon
