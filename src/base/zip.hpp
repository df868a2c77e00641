#pragma once
// ZIP archives in memory, over libzip.
//
// Writing: every entry is deflate-compressed, carries a zero DOS date and
// time, and has external attributes only when the caller gives a Unix mode.
// Files are compressed on a pool of threads while libzip assembles the
// archive, and the archive is built in place in the returned string (see
// zip.cpp for how).
//
// Reading: entries are listed with their names, kinds and recorded Unix modes,
// and decompressed into a sink in pieces.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tandaru::zip {

// One entry of an archive to write.
struct EntrySpec {
  std::string name;  // entry name as stored ("dir/file.txt"; "dir/" for a folder)
  // Where the bytes come from: the file at `path` when it is not empty, else `data`.
  std::string path;
  std::string data;
  bool directory = false;
  // Recorded as Unix external attributes when set (including the file type
  // bits, e.g. 0100644); when unset the entry has no attributes at all.
  std::optional<uint32_t> unix_mode;
};

struct WriteOptions {
  int level = 6;         // zlib compression level
  unsigned threads = 0;  // compression threads; 0 = one per core
};

// Builds an archive holding the entries in the given order. A file that cannot
// be read fails the whole archive with "open <path>: <reason>" (or read).
Result<std::string> write_archive(const std::vector<EntrySpec>& entries, const WriteOptions& options = {});

struct EntryInfo {
  uint64_t index = 0;
  std::string name;
  uint8_t made_by_os = 0;  // 3 = Unix, 0 = MS-DOS/FAT, 10 = NTFS, ...
  uint32_t external_attributes = 0;
  bool is_directory() const;
  // The Unix mode (type and permission bits) when the archive records one.
  std::optional<uint32_t> unix_mode() const;
  bool is_symlink() const;
};

// A read-only view of an archive held in memory. The bytes are copied in.
class Reader {
 public:
  static Result<Reader> open(std::string bytes);
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  const std::vector<EntryInfo>& entries() const { return m_entries; }
  // Decompresses one entry, handing its bytes to `sink` in pieces; the CRC is
  // checked at the end.
  Status read(uint64_t index, const std::function<Status(const char*, size_t)>& sink) const;
  Result<std::string> read_all(uint64_t index) const;

 private:
  struct Impl;
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
  std::vector<EntryInfo> m_entries;
};

}  // namespace tandaru::zip
