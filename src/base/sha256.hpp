#pragma once
// SHA-256 over OpenSSL's EVP interface: incremental hashing, whole files
// streamed in fixed-size blocks, lower-case hexadecimal digests, and the
// lookup in published checksum lists ("<digest>  <file name>" per line).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tandaru {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // The digest of everything fed so far, as 64 lower-case hex digits. The
  // hasher starts over afterwards.
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// Digest of `data` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

// Streams the whole file through SHA-256 without holding it in memory.
// Open and read failures are returned with the path in the message.
Result<std::string> file_sha256(const std::string& path);

// Lower-case hex of arbitrary bytes.
std::string to_hex(const unsigned char* data, size_t size);

// Finds `name` in a checksum list: one entry per line ("\r" counts as white
// space), exactly two white-space separated fields, the hex digest and the
// file name, which may carry a leading "*" (binary mode mark). Lines with any
// other number of fields are skipped. A UTF-8 byte-order mark at the start of
// the list is no part of the first line. The first entry naming `name` wins;
// its digest is returned in lower case, as listed (see is_sha256_hex).
std::optional<std::string> find_listed_digest(std::string_view list, std::string_view name);

// Whether `digest` is 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view digest);

}  // namespace tandaru
