// Creating a new addon folder from the template archive.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "addon/addon_manager.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/zip.hpp"

namespace tandaru::addon {

namespace {

// The template stays in memory; a body without end must not take all of it.
constexpr size_t kTemplateArchiveLimit = size_t{256} << 20;

// The entry name as a path inside the target folder: backslashes count as
// separators, "." and empty elements drop out, ".." steps back. nullopt when
// the name is absolute, carries a drive letter, or climbs out of the folder.
std::optional<std::string> contained_path(const std::string& name) {
  std::string n = name;
  for (auto& c : n) {
    if (c == '\\') c = '/';
  }
  if (!n.empty() && n[0] == '/') return std::nullopt;
  if (n.size() >= 2 && n[1] == ':' && std::isalpha(static_cast<unsigned char>(n[0]))) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= n.size()) {
    size_t slash = n.find('/', start);
    std::string part = n.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// Permission bits to create a file with: what a Unix archive records (without
// setuid, setgid and sticky bits), read-only or read-write for MS-DOS style
// attributes.
mode_t file_permissions(const zip::EntryInfo& e) {
  constexpr uint8_t kUnix = 3, kMacOSX = 19;
  if (e.made_by_os == kUnix || e.made_by_os == kMacOSX)
    return static_cast<mode_t>((e.external_attributes >> 16) & 0777);
  return (e.external_attributes & 0x01) != 0 ? 0444 : 0666;
}

std::string first_component(const std::string& name) { return name.substr(0, name.find('/')); }

}  // namespace

Status AddonManager::init_addon(const std::string& folder) {
  // Until the archive is unpacked nothing is written into the folders this
  // command made; on a failure before that they go again, innermost first,
  // and only while empty (rmdir never removes content).
  std::vector<std::string> created;
  auto remove_created = [&created] {
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
      std::error_code ec;
      std::filesystem::remove(fs::to_path(*it), ec);
    }
  };
  if (auto st = validate_init_path(folder, &created); !st) {
    remove_created();
    return st;
  }
  m_out << "📥 Downloading addon skeleton from MinIO...\n";
  auto archive = download_template_archive();
  if (!archive) {
    remove_created();
    return archive.error().context("failed to download skeleton");
  }
  m_out << "📦 Extracting addon template...\n";
  std::vector<ExtractNotice> skipped;
  auto st = extract_archive(std::move(*archive), folder, &skipped);
  for (const auto& s : skipped) m_out << "⚠️  Skipped " << s.reason << ": " << s.name << "\n";
  if (!st) return st.error().context("failed to extract skeleton");
  m_out << "✓ Addon skeleton extracted to " << folder << "\n";
  return {};
}

Status AddonManager::validate_init_path(const std::string& folder, std::vector<std::string>* created) const {
  fs::FileInfo info = fs::stat_path(folder);
  if (info.type == fs::FileType::kMissing) {
    int err = errno;
    if (err == ENOENT) {
      if (auto made = fs::make_dirs(folder, 0755, created); !made) {
        return made.error().context("failed to create directory");
      }
      return {};
    }
    return errno_error("stat", folder, err).context("failed to check path");
  }
  if (info.type != fs::FileType::kDir) return fail("path exists but is not a directory");
  auto entries = fs::list_dir(folder);
  if (!entries) return entries.error().context("failed to read directory");
  if (!entries->empty()) return fail("directory is not empty - please use an empty directory");
  return {};
}

Result<std::string> AddonManager::download_template_archive() {
  std::string url = template_archive_url(m_settings);
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.max_body = kTemplateArchiveLimit;
  auto zip_type = [](const std::string& type) {
    return type.find("application/zip") != std::string::npos ||
           type.find("application/octet-stream") != std::string::npos;
  };
  // The type is judged before the body is read: a 200 of another type is
  // never downloaded.
  req.on_head = [&zip_type](const http::Response& head) {
    return head.status != 200 || zip_type(head.header("content-type"));
  };
  if (m_progress != nullptr) req.progress = m_progress->callback();
  auto resp = m_send(req);
  if (m_progress != nullptr) m_progress->finish();
  if (!resp) return resp.error().context("failed to download template");
  if (resp->status == 200) {
    std::string type = resp->header("content-type");
    if (!zip_type(type)) {
      return fail("expected zip file but got content-type: " + type +
                  ". Please ensure the addon template is a valid zip file");
    }
    if (!resp->body.starts_with("PK\x03\x04")) {
      return fail("downloaded file is not a valid zip archive");
    }
    return std::move(resp->body);
  }
  if (resp->body.find("<!doctype html>") != std::string::npos) {
    return fail("template archive not found at " + url +
                ". Please ensure the addon template zip file is uploaded to MinIO");
  }
  return fail("download failed (status " + std::to_string(resp->status) + "): " + text::printable(resp->body));
}

Status AddonManager::extract_archive(std::string archive, const std::string& folder,
                                     std::vector<ExtractNotice>* skipped) {
  auto reader = zip::Reader::open(std::move(archive));
  if (!reader) return reader.error().context("failed to open zip");
  const auto& entries = reader->entries();

  // A single top folder shared by every entry is dropped. It counts only when
  // it is a folder: some entry lies below it or it is a folder entry itself.
  std::string root;
  bool common = true;
  for (const auto& e : entries) {
    std::string first = first_component(e.name);
    if (root.empty()) {
      root = first;
    } else if (first != root) {
      common = false;
      break;
    }
  }
  bool root_is_folder = false;
  if (common && !root.empty()) {
    for (const auto& e : entries) {
      if ((e.name.size() > root.size() + 1 && e.name.starts_with(root + "/")) || (e.name == root && e.is_directory())) {
        root_is_folder = true;
      }
    }
  }
  bool strip = common && !root.empty() && root_is_folder;

  for (const auto& e : entries) {
    std::string name = e.name;
    if (strip) {
      if (name == root || name == root + "/") continue;
      name = name.substr(root.size() + 1);
    }
    if (name.empty()) continue;
    auto inside = contained_path(name);
    if (!inside) return fail("refusing archive entry " + e.name + ": it would land outside " + folder);
    if (e.is_symlink()) {
      if (skipped != nullptr) skipped->push_back({name, "symbolic link in template"});
      continue;
    }
    if (inside->empty()) {
      if (e.is_directory()) continue;
      return fail("refusing archive entry " + e.name + ": it names the target folder itself");
    }
    std::string target = fs::join(folder, *inside);
    if (e.is_directory()) {
      if (auto st = fs::make_dirs(target, 0755); !st) {
        return st.error().context("failed to create directory " + target);
      }
      continue;
    }
    if (auto st = fs::make_dirs(fs::dir_name(target), 0755); !st) {
      return st.error().context("failed to create parent directory");
    }
    // extractFile: the entry's bytes into a new (or truncated) file.
    int fd = fs::open_fd(target, O_WRONLY | O_CREAT | O_TRUNC | fs::kNoFollow, file_permissions(e));
    if (fd < 0) return errno_error("open", target, errno).context("failed to extract " + name);
    Status copied = reader->read(e.index, [&](const char* p, size_t n) -> Status {
      if (int err = fs::write_all(fd, std::string_view(p, n)); err != 0) return errno_error("write", target, err);
      return {};
    });
    if (int err = fs::close_fd(fd); err != 0 && copied) copied = errno_error("close", target, err);
    if (!copied) return copied.error().context("failed to extract " + name);
  }
  return {};
}

}  // namespace tandaru::addon
