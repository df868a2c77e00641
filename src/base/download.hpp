#pragma once
// Downloads from the distribution site: a published checksum list read into
// memory up to a cap, and a file streamed to disk while it is hashed, so a
// large download is never held in memory.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/error.hpp"

namespace tandaru::download {

// Only this much of a checksum list is read.
inline constexpr size_t kChecksumListLimit = size_t{1} << 20;

// GET `url` (a "checksums.txt"); the first kChecksumListLimit bytes of a 200
// answer. Errors: "fetching checksums.txt: <transport error>" (the cause
// kept) and "fetching checksums.txt: HTTP <status text>". A zero `timeout`
// means no limit.
Result<std::string> fetch_checksum_list(const std::string& url, std::chrono::milliseconds timeout);

// Kinds of the errors of stream_hashed that concern the created file: the
// body could not be written to it, or it could not be synced or closed.
inline constexpr ErrorKind kFileWriteFailed{"writing the download failed"};
inline constexpr ErrorKind kFileCloseFailed{"closing the download failed"};

struct CreatedFile {
  int fd = -1;
  std::string path;
};

struct Downloaded {
  std::string path;
  std::string digest;  // SHA-256 of the body, lower-case hex
};

// GET `url` and stream a 200 answer's body into the file that `create` makes
// (called once, only when the status is known to be 200), hashing on the way;
// the file is synced and closed. On any failure the created file is removed.
// Errors: the transport error as http::perform gives it, "HTTP <status text>",
// create's own error, "write <path>: <reason>" (kFileWriteFailed) and
// "sync|close <path>: <reason>" (kFileCloseFailed). `progress`, when
// set, receives (bytes so far, total or 0 when unknown) after each piece.
struct StreamOptions {
  std::chrono::milliseconds timeout{0};
  std::function<void(size_t done, size_t total)> progress;
};
Result<Downloaded> stream_hashed(const std::string& url, const std::function<Result<CreatedFile>()>& create,
                                 const StreamOptions& options = {});

}  // namespace tandaru::download
