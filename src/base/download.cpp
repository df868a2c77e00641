/*
 * Fetches through http::perform with two callbacks: on_head judges the status before a body is
 * accepted, and sink consumes the body piece by piece. Either asks for a stop by returning false
 * and notes why in captured locals, which the code after perform reads to tell a deliberate stop
 * from a transport error.
 */
#include "base/download.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/sha256.hpp"

namespace tandaru::download {

namespace {

// Closes and removes the created file unless it was handed over.
struct FileGuard {
  CreatedFile file;
  // Closing comes first because Windows can refuse to remove an open file.
  ~FileGuard() {
    if (file.fd >= 0) (void)fs::close_fd(file.fd);
    if (!file.path.empty()) (void)fs::remove_file(file.path);
  }
};

// "<op> <path>: <reason>", of `kind`.
Error file_error(const ErrorKind& kind, std::string_view op, const std::string& path, int err) {
  // The kind becomes the cause, so is(kind) holds while the message carries the path and the
  // system's reason.
  return Error(kind).wrap(errno_error(op, path, err).message());
}

}  // namespace

Result<std::string> fetch_checksum_list(const std::string& url, std::chrono::milliseconds timeout) {
  http::Request req;
  req.url = url;
  req.timeout = timeout;
  std::string text;
  long status = 0;
  bool limit_reached = false;
  req.on_head = [&](const http::Response& head) {
    status = head.status;
    return head.status == 200;
  };
  req.sink = [&](const char* data, size_t size) {
    // With 1,048,000 bytes held and 2,000 arriving, room is 576: the text ends at exactly
    // 1,048,576 bytes and the transfer stops.
    size_t room = kChecksumListLimit - text.size();
    text.append(data, std::min(size, room));
    if (text.size() < kChecksumListLimit) return true;
    // Enough read: stop the transfer instead of reading the rest.
    limit_reached = true;
    return false;
  };
  auto resp = http::perform(req);
  // An error is expected after a stop at the limit; status then still holds what on_head saw.
  if (!resp && !limit_reached) return resp.error().wrap("fetching checksums.txt: " + resp.error().message());
  if (resp) status = resp->status;
  if (status != 200) return fail("fetching checksums.txt: HTTP " + http::status_text(status));
  return text;
}

Result<Downloaded> stream_hashed(const std::string& url, const std::function<Result<CreatedFile>()>& create,
                                 const StreamOptions& options) {
  FileGuard guard;
  Sha256 hasher;
  long status = 0;
  std::optional<Error> create_error;
  int write_errno = 0;
  size_t total = 0;
  size_t done = 0;

  http::Request req;
  req.url = url;
  req.timeout = options.timeout;
  req.on_head = [&](const http::Response& head) {
    status = head.status;
    if (head.status != 200) return false;
    auto created = create();
    if (!created) {
      create_error = created.error();
      return false;
    }
    guard.file = *created;
    total = static_cast<size_t>(std::strtoull(head.header("content-length").c_str(), nullptr, 10));
    return true;
  };
  req.sink = [&](const char* data, size_t size) {
    hasher.update(data, size);
    if ((write_errno = fs::write_all(guard.file.fd, std::string_view(data, size))) != 0) return false;
    done += size;
    if (options.progress) options.progress(done, total);
    return true;
  };

  auto resp = http::perform(req);
  // Our own reasons are checked before resp, since a stop requested by a callback may show up
  // there as a mere transport error.
  if (create_error) return *create_error;
  if (write_errno != 0) return file_error(kFileWriteFailed, "write", guard.file.path, write_errno);
  if (!resp) return resp.error();
  if (resp->status != 200) return fail("HTTP " + http::status_text(resp->status));
  if (guard.file.fd < 0) return fail("no file was created for " + url);

  // On disk before anyone renames or unpacks it.
  if (int err = fs::sync_fd(guard.file.fd); err != 0) return file_error(kFileCloseFailed, "sync", guard.file.path, err);
  int fd = guard.file.fd;
  // Cleared before the close so the guard cannot close the same number a second time; the path
  // stays set, so a failed close still removes the file.
  guard.file.fd = -1;
  if (int err = fs::close_fd(fd); err != 0) return file_error(kFileCloseFailed, "close", guard.file.path, err);
  Downloaded out{guard.file.path, hasher.hex_digest()};
  guard.file.path.clear();
  return out;
}

}  // namespace tandaru::download
