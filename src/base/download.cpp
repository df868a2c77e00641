#include "base/download.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/sha256.hpp"

namespace tandaru::download {

namespace {

// Removes the file unless it was handed over.
class TempFileGuard {
 public:
  TempFileGuard() = default;
  ~TempFileGuard() {
    if (m_file.fd >= 0) ::close(m_file.fd);
    if (!m_file.path.empty()) ::unlink(m_file.path.c_str());
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;

  void reset(OpenFile file) { m_file = std::move(file); }
  int fd() const { return m_file.fd; }
  const std::string& path() const { return m_file.path; }
  // Closes the file; returns the close error (0 when it worked).
  int close() {
    int fd = m_file.fd;
    m_file.fd = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }
  std::string release() {
    std::string p = std::move(m_file.path);
    m_file.path.clear();
    return p;
  }

 private:
  OpenFile m_file;
};

bool write_all(int fd, const char* data, size_t size, int* err) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

Fetched failed(Failure failure, Error error) {
  Fetched f;
  f.failure = failure;
  f.error = std::move(error);
  return f;
}

}  // namespace

Fetched fetch_hashed(http::Request req, const CreateFile& create) {
  TempFileGuard temp;
  Sha256 hasher;
  long status = 0;
  std::optional<Error> create_error;
  int write_errno = 0;

  req.on_head = [&](const http::Response& head) {
    status = head.status;
    if (head.status != 200) return false;
    auto file = create();
    if (!file) {
      create_error = file.error();
      return false;
    }
    temp.reset(std::move(*file));
    return true;
  };
  req.sink = [&](const char* data, size_t size) {
    hasher.update(data, size);
    return write_all(temp.fd(), data, size, &write_errno);
  };

  auto resp = http::perform(req);
  if (create_error) return failed(Failure::kCreate, *create_error);
  if (!resp) {
    if (temp.fd() < 0) return failed(Failure::kTransport, resp.error());
    temp.close();
    if (write_errno != 0) {
      return failed(Failure::kBody, Error("write " + temp.path() + ": " + std::strerror(write_errno)));
    }
    return failed(Failure::kBody, resp.error());
  }
  if (resp->status != 200) {
    Fetched f;
    f.failure = Failure::kStatus;
    f.status = resp->status;
    return f;
  }
  if (temp.fd() < 0) return failed(Failure::kCreate, Error("no file was created for the body"));

  // Flushed before the caller renames it into place, so a crash right after
  // cannot leave an empty file under the final name.
  int sync_errno = ::fsync(temp.fd()) == 0 ? 0 : errno;
  int close_errno = temp.close();
  if (sync_errno != 0) {
    return failed(Failure::kSync, Error("sync " + temp.path() + ": " + std::strerror(sync_errno)));
  }
  if (close_errno != 0) {
    return failed(Failure::kClose, Error("close " + temp.path() + ": " + std::strerror(close_errno)));
  }
  Fetched f;
  f.status = status;
  f.sha256 = hasher.hex_digest();
  f.path = temp.release();
  return f;
}

}  // namespace tandaru::download
