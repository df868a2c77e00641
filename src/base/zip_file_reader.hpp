#pragma once
// A ZIP archive read from a file on disk, over libzip: only the central
// directory is held in memory, entries are decompressed in pieces.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tandaru::zip {

struct FileEntry {
  uint64_t index = 0;
  std::string name;   // as stored, "/" separated
  uint64_t size = 0;  // uncompressed size as the archive declares it
  bool directory() const { return !name.empty() && name.back() == '/'; }
};

class FileReader {
 public:
  static Result<FileReader> open(const std::string& path);
  FileReader(FileReader&&) noexcept;
  FileReader& operator=(FileReader&&) noexcept;
  ~FileReader();

  const std::vector<FileEntry>& entries() const { return m_entries; }
  // Decompresses one entry into `sink` in pieces; the CRC is checked at the
  // end. More data than the entry declares is an error as soon as it comes,
  // so its declared size bounds what reaches the sink.
  Status read(uint64_t index, const std::function<Status(const char*, size_t)>& sink) const;
  Result<std::string> read_all(uint64_t index) const;

 private:
  struct Impl;
  explicit FileReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
  std::vector<FileEntry> m_entries;
};

}  // namespace tandaru::zip
