#pragma once
// Reading one entry of an open libzip archive, shared by the in-memory reader
// and the file-backed one.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.hpp"

namespace tandaru::zip::detail {

// Passes the entry's uncompressed bytes to `sink` in pieces of at most
// `piece` bytes; stops at the first failing sink call.
Status stream_entry(zip_t* za, uint64_t index, size_t piece, const std::function<Status(const char*, size_t)>& sink);
// The whole entry in memory.
Result<std::string> read_entry(zip_t* za, uint64_t index, size_t piece);

}  // namespace tandaru::zip::detail
