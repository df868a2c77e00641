#pragma once
// Downloads streamed to disk while hashing: the body of a GET goes into a
// file that is created only once the final answer is known to be 200, and
// through SHA-256 on the way, so large files never sit in memory. On any
// failure the file is removed; callers word each failure themselves.
#include <functional>
#include <string>

#include "base/error.hpp"
#include "base/http.hpp"

namespace tandaru::download {

// An open file for the body: its descriptor and path.
struct OpenFile {
  int fd = -1;
  std::string path;
};
// Creates the file for the body; called at most once, after a 200.
using CreateFile = std::function<Result<OpenFile>()>;

enum class Failure {
  kNone,
  kTransport,  // no answer (refused, time-out, ...): `error` holds the transfer error
  kStatus,     // the final answer was not 200: see `status`
  kCreate,     // CreateFile failed: `error` is its error
  kBody,       // the body broke off or could not be written: `error` says which
  kSync,       // flushing the file to disk failed
  kClose,      // closing the file failed
};

struct Fetched {
  Failure failure = Failure::kNone;
  long status = 0;
  Error error;
  // kNone: the whole body, flushed to disk and closed; the caller owns it.
  std::string path;
  std::string sha256;  // kNone: the body's digest, 64 lower-case hex digits
};

// GETs `req.url` (the request's on_head and sink are taken over).
Fetched fetch_hashed(http::Request req, const CreateFile& create);

}  // namespace tandaru::download
