/*
 * Gives a test its own folder for the lifetime of a TempDir object, with helpers to write, read
 * and inspect files. Paths are kept as std::string and converted through the fs helpers at each
 * use. Cleanup first widens permissions, then deletes the tree.
 */
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fs.hpp"

namespace tandaru::test {

TempDir::TempDir() {
  std::error_code ec;
  // $TMPDIR, else the system's temporary folder (/tmp, on Windows %TEMP%).
  std::string base = fs::from_path(std::filesystem::temp_directory_path(ec));
  // gtest's ASSERT macros contain a return statement and cannot be used in a constructor, so a
  // failure here ends the whole process.
  if (ec) std::abort();
  auto made = fs::create_owned_temp_dir(base, "tandaru-test-");
  if (!made) std::abort();
  m_path = *made;
}

TempDir::~TempDir() {
  std::error_code ec;
  const auto root = fs::to_path(m_path);
  // Make read-only folders made by a test removable again.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so the second check keeps the permission change off a link's
    // target, which may lie outside this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
    }
  }
  // The iterator yields only what is below the root, so the root needs its own call.
  std::filesystem::permissions(root, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(root, ec);
}

void write_file(const std::string& path, const std::string& content) {
  // Creating the parents first lets a test name a nested path directly.
  std::filesystem::create_directories(fs::to_path(path).parent_path());
  std::ofstream out(fs::to_path(path), std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out) << "cannot write " << path;
  out << content;
}

std::string read_file(const std::string& path) {
  std::ifstream in(fs::to_path(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int file_mode(const std::string& path) {
  fs::FileInfo info = fs::stat_path(path);
  if (info.type == fs::FileType::kMissing) return -1;
  return static_cast<int>(info.mode);
}

}  // namespace tandaru::test
