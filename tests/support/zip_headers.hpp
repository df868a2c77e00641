#pragma once
// Header fields of an archive as stored, for tests that check bytes libzip
// does not report. Every read is bounds-checked: a malformed archive gives
// nullopt, never a read past its end. Only the plain layout the writer makes
// is understood (no zip64 records, no archive comment).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandaru::test {

struct StoredEntry {
  std::string name;
  uint16_t method = 0;
  uint16_t dos_time = 0;  // central directory record
  uint16_t dos_date = 0;
  uint16_t local_dos_time = 0;  // local header
  uint16_t local_dos_date = 0;
  uint32_t compressed_size = 0;
  uint32_t external_attributes = 0;
};

std::optional<std::vector<StoredEntry>> stored_entries(std::string_view archive);

}  // namespace tandaru::test
