#include "addon/package.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/fs.hpp"

namespace tandaru::addon {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::string real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), std::free);
  return r ? std::string(r.get()) : std::string();
}

class Walker {
 public:
  explicit Walker(std::string root) : m_root(std::move(root)), m_root_real(real_path(m_root)) {}

  Status walk_dir(const std::string& path, const std::string& rel) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) return errno_error("open", path, errno);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* d = ::readdir(dir.get())) {
      std::string name = d->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
      errno = 0;
    }
    if (errno != 0) return errno_error("readdirent", path, errno);
    dir.reset();
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string child = fmt::format("{}/{}", path, name);
      std::string child_rel = rel.empty() ? name : fmt::format("{}/{}", rel, name);
      struct stat st {};
      if (::lstat(child.c_str(), &st) != 0) return errno_error("lstat", child, errno);
      if (excluded_name(name)) continue;
      if (S_ISDIR(st.st_mode)) {
        if (auto s = walk_dir(child, child_rel); !s) return s;
      } else if (S_ISREG(st.st_mode)) {
        m_files.push_back({child_rel, child, "", false, std::nullopt});
      } else if (S_ISLNK(st.st_mode)) {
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
    if (m_root_real.empty()) return std::nullopt;
    std::string target = real_path(link);
    if (target.empty()) return std::nullopt;
    std::string prefix = m_root_real == "/" ? "/" : m_root_real + "/";
    *reason = "a link that leads outside the addon folder";
    if (!target.starts_with(prefix)) return std::nullopt;
    struct stat st {};
    *reason = "a link to something other than a regular file";
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    *reason = "a link to an excluded file";
    std::string_view inside = std::string_view(target).substr(prefix.size());
    while (!inside.empty()) {
      size_t slash = inside.find('/');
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

bool excluded_name(std::string_view name) {
  return name.ends_with(".env") || name.starts_with(".git") || name.starts_with("node_modules");
}

Result<std::vector<zip::EntrySpec>> collect_addon_files(const std::string& folder, std::vector<SkippedItem>* skipped) {
  struct stat st {};
  // The folder itself is followed when it is a link: the user named it.
  if (::stat(folder.c_str(), &st) != 0) return errno_error("lstat", folder, errno);
  if (excluded_name(fs::base_name(folder))) return std::vector<zip::EntrySpec>{};
  if (!S_ISDIR(st.st_mode)) {
    if (!S_ISREG(st.st_mode)) return std::vector<zip::EntrySpec>{};
    return std::vector<zip::EntrySpec>{{".", folder, "", false, std::nullopt}};
  }
  Walker w(folder);
  if (auto s = w.walk_dir(folder, ""); !s) return s.error();
  if (skipped != nullptr) *skipped = w.take_skipped();
  return w.take();
}

std::vector<std::string> secret_looking_entries(const std::vector<zip::EntrySpec>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    std::string_view name = f.name;
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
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
