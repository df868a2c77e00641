/*
 * Walks a zip archive's own records. The end record is expected in the last 22 bytes; its offset
 * leads to the central directory, and each entry there leads to its local header, so both copies
 * of the time and date are returned. A failed signature or bounds check discards the entries
 * gathered so far.
 */
#include "support/zip_headers.hpp"

namespace tandaru::test {

namespace {

class Bytes {
 public:
  explicit Bytes(std::string_view s) : m_s(s) {}
  // Subtracting after the first comparison avoids the overflow that at + n could have. With size
  // 100, at 90 and n 20 the test becomes 10 >= 20, which is false.
  bool has(uint64_t at, uint64_t n) const { return at <= m_s.size() && m_s.size() - at >= n; }
  // Values are little-endian: bytes 0x50 0x4b give 0x4b50. The readers do no bounds check
  // themselves, so has() or a size test must come first.
  uint16_t u16(uint64_t at) const { return static_cast<uint16_t>(byte(at) | (byte(at + 1) << 8)); }
  uint32_t u32(uint64_t at) const { return u16(at) | (uint32_t{u16(at + 2)} << 16); }
  std::string_view sub(uint64_t at, uint64_t n) const { return m_s.substr(at, n); }
  size_t size() const { return m_s.size(); }

 private:
  unsigned byte(uint64_t at) const { return static_cast<unsigned char>(m_s[at]); }
  std::string_view m_s;
};

}  // namespace

std::optional<std::vector<StoredEntry>> stored_entries(std::string_view archive) {
  Bytes a(archive);
  if (a.size() < 22) return std::nullopt;
  uint64_t end = a.size() - 22;
  if (a.u32(end) != 0x06054b50) return std::nullopt;
  uint64_t at = a.u32(end + 16);
  std::vector<StoredEntry> out;
  for (unsigned i = 0, count = a.u16(end + 10); i < count; ++i) {
    if (!a.has(at, 46) || a.u32(at) != 0x02014b50) return std::nullopt;
    uint64_t name_len = a.u16(at + 28);
    if (!a.has(at + 46, name_len)) return std::nullopt;
    StoredEntry e;
    e.name = a.sub(at + 46, name_len);
    e.method = a.u16(at + 10);
    e.dos_time = a.u16(at + 12);
    e.dos_date = a.u16(at + 14);
    e.compressed_size = a.u32(at + 20);
    e.external_attributes = a.u32(at + 38);
    uint64_t local = a.u32(at + 42);
    if (!a.has(local, 30) || a.u32(local) != 0x04034b50) return std::nullopt;
    e.local_dos_time = a.u16(local + 10);
    e.local_dos_date = a.u16(local + 12);
    out.push_back(std::move(e));
    // Name, extra field and comment follow the 46 fixed bytes. A 9-byte name with neither of the
    // others moves on by 55.
    at += 46 + name_len + a.u16(at + 30) + a.u16(at + 32);
  }
  return out;
}

}  // namespace tandaru::test
