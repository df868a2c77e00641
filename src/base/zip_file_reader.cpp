#include "base/zip_file_reader.hpp"

#include <zip.h>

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
    std::string text = "open " + path + ": " + zip_error_strerror(&err);
    zip_error_fini(&err);
    return fail(text);
  }
  auto impl = std::make_unique<Impl>();
  impl->za = za;
  std::vector<FileEntry> entries;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) return fail("open " + path + ": " + zip_strerror(za));
    entries.push_back({static_cast<uint64_t>(i), name});
  }
  FileReader r(std::move(impl));
  r.m_entries = std::move(entries);
  return r;
}

Status FileReader::read(uint64_t index, const std::function<Status(const char*, size_t)>& sink) const {
  zip_file_t* f = zip_fopen_index(m_impl->za, index, 0);
  if (f == nullptr) return fail(zip_strerror(m_impl->za));
  auto buf = std::make_unique<char[]>(kPiece);
  Status result;
  for (;;) {
    zip_int64_t n = zip_fread(f, buf.get(), kPiece);
    if (n < 0) {
      result = fail(zip_file_strerror(f));
      break;
    }
    if (n == 0) break;
    if (auto st = sink(buf.get(), static_cast<size_t>(n)); !st) {
      result = st;
      break;
    }
  }
  zip_fclose(f);
  return result;
}

Result<std::string> FileReader::read_all(uint64_t index) const {
  std::string out;
  auto st = read(index, [&](const char* p, size_t n) -> Status {
    out.append(p, n);
    return {};
  });
  if (!st) return st.error();
  return out;
}

}  // namespace tandaru::zip
