/*
 * Converts paths between UTF-8 text and std::filesystem, and takes them apart and joins them as
 * plain text. The text functions rest on is_separator and separator, which carry the system's
 * differences, and on root_length, which keeps a root from being cut.
 */
#include "base/fs.hpp"

namespace tandaru::fs {

std::filesystem::path to_path(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::string from_path(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

Result<std::string> absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(to_path(path), ec);
  if (ec) return fail("absolute " + path + ": " + ec.message());
  // Normalizing can leave a separator at the end: "/a/b/.." becomes "/a/", which is cut to "/a"
  // below.
  std::string clean = from_path(abs.lexically_normal());
  // A trailing separator goes, except from a root ("/", "C:\").
  if (clean.size() > 1 && is_separator(clean.back()) && !(clean.size() == 3 && clean[1] == ':')) clean.pop_back();
  return clean;
}

namespace {

// The length of the root at the start of `path`: "/" (1), on Windows also
// "C:" followed by a separator (3); 0 for none.
size_t root_length(const std::string& path) {
  if (!path.empty() && is_separator(path[0])) return 1;
  // "C:a" counts as having no root because it depends on the drive's current folder.
  if (separator() == '\\' && path.size() >= 3 && path[1] == ':' && is_separator(path[2])) return 3;
  return 0;
}

// The search runs backwards, and the character at index `before` is itself examined.
size_t last_separator(const std::string& path, size_t before = std::string::npos) {
  if (path.empty()) return std::string::npos;
  size_t i = before == std::string::npos ? path.size() : before + 1;
  while (i > 0) {
    --i;
    if (is_separator(path[i])) return i;
  }
  return std::string::npos;
}

}  // namespace

bool is_absolute(const std::string& path) { return root_length(path) > 0; }

std::string base_name(const std::string& path) {
  if (path.empty()) return ".";
  size_t end = path.size();
  while (end > 0 && is_separator(path[end - 1])) --end;
  if (end == 0) return std::string(1, path[0]);
  size_t root = root_length(path);
  // For "C:\" the loop leaves end at 2, and the search below would yield "C:" without its
  // separator.
  if (root > 1 && end <= root) return path.substr(0, root);
  size_t start = last_separator(path, end - 1);
  start = start == std::string::npos ? 0 : start + 1;
  return path.substr(start, end - start);
}

std::string dir_name(const std::string& path) {
  size_t pos = last_separator(path);
  if (pos == std::string::npos) return ".";
  size_t root = root_length(path);
  // For "/a" the separator at 0 lies inside the root, so the answer is "/" and not an empty text.
  if (root > 0 && pos < root) return path.substr(0, root);
  return path.substr(0, pos);
}

std::string join(const std::string& a, const std::string& b) {
  // Adding a separator to an empty first part would turn the relative "b" into the rooted "/b".
  if (a.empty()) return b;
  if (is_separator(a.back())) return a + b;
  return a + separator() + b;
}

}  // namespace tandaru::fs
