/*
 * Turns bytes, strings and files into SHA-256 hex digests and looks up a named file's digest in a
 * checksum list. One OpenSSL context sits behind each hasher: update feeds it, then hex_digest
 * closes it, passes the raw bytes to to_hex and restarts it. The string and file helpers each run
 * a local hasher through that cycle. A context that could not be allocated shows up as an empty
 * digest, not as an error.
 */
#include "base/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fs.hpp"

namespace tandaru {

namespace {
// Editors on Windows put a byte-order mark in front of a saved list.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : m_state(std::make_unique<State>()) {
  m_state->ctx = EVP_MD_CTX_new();
  // Only allocation can fail here; the hasher then yields empty digests.
  if (m_state->ctx != nullptr) EVP_DigestInit_ex(m_state->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, size_t size) {
  // A moved-from hasher has no state, so m_state is tested before the context inside it; feeding
  // such a hasher does nothing.
  if (m_state && m_state->ctx != nullptr && size > 0) EVP_DigestUpdate(m_state->ctx, data, size);
}

std::string Sha256::hex_digest() {
  if (!m_state || m_state->ctx == nullptr) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(m_state->ctx, md, &len);
  // A finalised context takes no more data until it is initialised again; this is what lets the
  // same hasher be reused.
  EVP_DigestInit_ex(m_state->ctx, EVP_sha256(), nullptr);
  return to_hex(md, len);
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex_digest();
}

std::string to_hex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    // High half first: byte 0xAF gives 0xAF >> 4 = 10, "a", then 0xAF & 15 = 15, "f".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

Result<std::string> file_sha256(const std::string& path) {
  int fd = fs::open_fd(path, O_RDONLY);
  if (fd < 0) return errno_error("open", path, errno);
  // Tell the kernel the file is read front to back, so read-ahead is generous.
  fs::advise_sequential(fd);
  Sha256 h;
  std::vector<char> buf(1 << 18);
  for (;;) {
    long n = fs::read_fd(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      // Closing may overwrite errno, so the read's error is kept first.
      int e = errno;
      (void)fs::close_fd(fd);
      return errno_error("read", path, e);
    }
    h.update(buf.data(), static_cast<size_t>(n));
  }
  (void)fs::close_fd(fd);
  return h.hex_digest();
}

std::optional<std::string> find_listed_digest(std::string_view list, std::string_view name) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  if (list.starts_with(kUtf8Bom)) list.remove_prefix(kUtf8Bom.size());
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find('\n', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view line = list.substr(pos, end - pos);
    // Advanced before any continue below, so a skipped line cannot stall the loop. On the last
    // line end is list.size(), which puts pos past it and ends the loop.
    pos = end + 1;

    std::string_view fields[3];
    size_t count = 0;
    size_t i = 0;
    while (i < line.size() && count < 3) {
      while (i < line.size() && is_space(line[i])) ++i;
      if (i == line.size()) break;
      size_t start = i;
      while (i < line.size() && !is_space(line[i])) ++i;
      fields[count++] = line.substr(start, i - start);
    }
    // The scan stops at a third field, so a listed name containing a blank is skipped too. "AB12
    // *a.zip" has two fields and answers "a.zip" with "ab12".
    if (count != 2) continue;
    std::string_view file = fields[1];
    if (!file.empty() && file.front() == '*') file.remove_prefix(1);
    if (file != name) continue;
    std::string digest(fields[0]);
    for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return digest;
  }
  return std::nullopt;
}

bool is_sha256_hex(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace tandaru
