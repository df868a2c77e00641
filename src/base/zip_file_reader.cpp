/*
 * Opens a ZIP file read-only through libzip and lists its entries once, so index, name and
 * declared size are known before anything is decompressed. A read runs through
 * detail::stream_entry with a callback that counts the bytes against that declared size before
 * passing them on, and read_all is the same path with a string as its sink. The libzip handle
 * lives in Impl and stays open for the reader's lifetime.
 */
#include "base/zip_file_reader.hpp"

#include <zip.h>

#include "base/zip_entry.hpp"

namespace tandaru::zip {

namespace {
constexpr size_t kPiece = size_t{256} << 10;
}

struct FileReader::Impl {
  zip_t* za = nullptr;
  ~Impl() {
    if (za != nullptr) zip_discard(za);
  }
};

FileReader::FileReader(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
FileReader::FileReader(FileReader&&) noexcept = default;
FileReader& FileReader::operator=(FileReader&&) noexcept = default;
FileReader::~FileReader() = default;

Result<FileReader> FileReader::open(const std::string& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    // The text is copied into the string before zip_error_fini releases what err holds.
    std::string text = "open " + path + ": " + zip_error_strerror(&err);
    zip_error_fini(&err);
    return fail(text);
  }
  // From here impl owns za, so the early returns below close the archive too; their message is
  // built first, while za is still open.
  auto impl = std::make_unique<Impl>();
  impl->za = za;
  std::vector<FileEntry> entries;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) return fail("open " + path + ": " + zip_strerror(za));
    zip_stat_t st;
    zip_stat_init(&st);
    // read() holds each entry to its declared size, so an entry without one fails the whole open.
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
      return fail("open " + path + ": no size for " + name);
    }
    entries.push_back({static_cast<uint64_t>(i), name, st.size});
  }
  FileReader r(std::move(impl));
  r.m_entries = std::move(entries);
  return r;
}

Status FileReader::read(uint64_t index, const std::function<Status(const char*, size_t)>& sink) const {
  const uint64_t declared = index < m_entries.size() ? m_entries[index].size : 0;
  uint64_t seen = 0;
  return detail::stream_entry(m_impl->za, index, kPiece, [&](const char* p, size_t n) -> Status {
    // Counted before the sink is called: with 300000 bytes declared, a first piece of 262144
    // passes, and a second of 50000 makes 312144 and fails without reaching the sink.
    seen += n;
    if (seen > declared) return fail("more data than the archive declares (" + std::to_string(declared) + " bytes)");
    return sink(p, n);
  });
}

Result<std::string> FileReader::read_all(uint64_t index) const {
  std::string out;
  Status st = read(index, [&out](const char* p, size_t n) -> Status {
    out.append(p, n);
    return {};
  });
  if (!st) return st.error();
  return out;
}

}  // namespace tandaru::zip
