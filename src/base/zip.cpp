// ZIP archives in memory, over libzip.
//
// How the writer is built, and why:
// - Compression is the slow part, so it runs ahead of libzip on a pool of
//   threads, one per core. Each worker takes the next entry in archive order
//   and deflates it (raw deflate at the caller's level; Huffman coding only
//   when a sample of its start looks like compressed or random data) into
//   pages of at most 1 MiB, recording the sizes and the CRC. A read-ahead
//   budget on the input bytes of entries taken but not yet written keeps the
//   workers from running far ahead of the archive.
// - libzip assembles the archive on the calling thread. Each entry's source
//   tells libzip in its stat that the data is already deflated, with sizes and
//   CRC, so libzip copies the bytes unchanged. The source waits until its entry
//   is ready (compressing it on the spot when no worker has taken it yet) and
//   frees every page as soon as libzip has copied it, so compressed data does
//   not outlive its copy in the archive.
// - The archive grows in one string reserved up front for the largest size the
//   entries can take (deflate's bound plus the headers). Reserved memory that
//   is never written costs nothing, and the archive is never moved while it
//   grows, so packing holds the archive about once. Only a file that grew after
//   it was measured can make the string move.
// - libzip derives the DOS date from a Unix time (1980 at the earliest), so the
//   zero date and time are written into the headers afterwards: the headers
//   are found by walking the archive from its start with the sizes of what was
//   written; no offset is read from the archive.
//
// Reading goes through libzip alone.
#include "base/zip.hpp"

#include <fcntl.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "base/fs.hpp"
#include "base/zip_entry.hpp"

namespace tandaru::zip {

namespace {

constexpr size_t kPage = size_t{1} << 20;
// Bytes of input that the compression threads may take on ahead of what libzip
// has already copied into the archive.
constexpr uint64_t kReadAhead = uint64_t{64} << 20;

std::string libzip_error_text(zip_error_t* e) { return zip_error_strerror(e); }

// ---------------------------------------------------------------------------
// Output: a writable libzip source over one string.

class StringSink {
 public:
  explicit StringSink(std::string& out) : m_out(out) { zip_error_init(&m_error); }
  ~StringSink() { zip_error_fini(&m_error); }
  StringSink(const StringSink&) = delete;
  StringSink& operator=(const StringSink&) = delete;

  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_COMMIT_WRITE:
      case ZIP_SOURCE_READ:  // the archive starts out empty
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &m_error);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->size = 0;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&m_error, data, len);
      case ZIP_SOURCE_SEEK:
      case ZIP_SOURCE_TELL:
        return 0;
      case ZIP_SOURCE_BEGIN_WRITE:
      case ZIP_SOURCE_REMOVE:
        m_out.clear();  // keeps the reserved capacity
        m_pos = 0;
        return 0;
      case ZIP_SOURCE_WRITE:
        try {
          return write(static_cast<const char*>(data), len);
        } catch (const std::bad_alloc&) {
          zip_error_set(&m_error, ZIP_ER_MEMORY, 0);
          return -1;
        } catch (const std::length_error&) {
          zip_error_set(&m_error, ZIP_ER_MEMORY, 0);
          return -1;
        }
      case ZIP_SOURCE_SEEK_WRITE: {
        zip_int64_t off = zip_source_seek_compute_offset(m_pos, m_out.size(), data, len, &m_error);
        if (off < 0) return -1;
        m_pos = static_cast<uint64_t>(off);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(m_pos);
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_WRITABLE;
      default:
        zip_error_set(&m_error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

 private:
  // Overwrites what lies at the position and appends the rest.
  zip_int64_t write(const char* p, uint64_t n) {
    if (m_pos > m_out.size()) m_out.append(m_pos - m_out.size(), '\0');
    size_t over = static_cast<size_t>(std::min<uint64_t>(n, m_out.size() - m_pos));
    std::memcpy(m_out.data() + m_pos, p, over);
    m_out.append(p + over, n - over);
    m_pos += n;
    return static_cast<zip_int64_t>(n);
  }

  std::string& m_out;
  uint64_t m_pos = 0;
  zip_error_t m_error;
};

zip_int64_t sink_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  return static_cast<StringSink*>(user)->handle(data, len, cmd);
}

// The most bytes deflate can turn `n` input bytes into, for any strategy.
uint64_t deflate_bound(uint64_t n) { return n + (n + 7) / 8 + (n + 63) / 64 + 16; }

// ---------------------------------------------------------------------------
// Input: entries compressed ahead of time on worker threads (see the opening
// comment).

struct Chunk {
  std::unique_ptr<char[]> buf;
  size_t cap = 0;
  size_t used = 0;
};

struct Compressed {
  std::vector<Chunk> chunks;
  uint64_t size = 0;
  uint64_t compressed_size = 0;
  uint32_t crc = 0;
  std::optional<Error> error;
};

// True when the bytes look like compressed or random data: their order-0
// entropy is close to 8 bits per byte, so matching strings would find next to
// nothing and Huffman coding alone does as well at a fraction of the time.
bool looks_incompressible(const char* p, size_t n) {
  if (n < 4096) return false;
  uint32_t counts[256] = {};
  for (size_t i = 0; i < n; ++i) ++counts[static_cast<unsigned char>(p[i])];
  double bits = 0;
  for (uint32_t c : counts) {
    if (c == 0) continue;
    double f = static_cast<double>(c) / static_cast<double>(n);
    bits -= f * std::log2(f);
  }
  return bits > 7.9;
}

class Deflater {
 public:
  // The strategy is chosen from a sample of the start of the data.
  Deflater(int level, uint64_t expected_size, const char* sample, size_t sample_size, Compressed& out) : m_out(out) {
    int strategy =
        looks_incompressible(sample, std::min<size_t>(sample_size, 16384)) ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
    m_ok = deflateInit2(&m_zs, level, Z_DEFLATED, -MAX_WBITS, 8, strategy) == Z_OK;
    m_first_cap = std::clamp<size_t>(deflateBound(&m_zs, static_cast<uLong>(std::min<uint64_t>(expected_size, kPage))),
                                     64, kPage);
    m_out.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  }
  ~Deflater() {
    if (m_ok) deflateEnd(&m_zs);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool ok() const { return m_ok; }

  // Feeds `n` bytes; `finish` ends the stream.
  bool feed(const char* p, size_t n, bool finish) {
    m_out.size += n;
    m_out.crc = static_cast<uint32_t>(crc32(m_out.crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)));
    m_zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    m_zs.avail_in = static_cast<uInt>(n);
    int flush = finish ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
      if (m_out.chunks.empty() || m_out.chunks.back().used == m_out.chunks.back().cap) {
        size_t cap = m_out.chunks.empty() ? m_first_cap : kPage;
        m_out.chunks.push_back({std::make_unique<char[]>(cap), cap, 0});
      }
      Chunk& c = m_out.chunks.back();
      m_zs.next_out = reinterpret_cast<Bytef*>(c.buf.get() + c.used);
      m_zs.avail_out = static_cast<uInt>(c.cap - c.used);
      size_t before = m_zs.avail_out;
      int rc = deflate(&m_zs, flush);
      c.used += before - m_zs.avail_out;
      m_out.compressed_size += before - m_zs.avail_out;
      if (rc == Z_STREAM_END) return true;
      if (rc == Z_STREAM_ERROR) return false;
      if (!finish && m_zs.avail_in == 0 && m_zs.avail_out != 0) return true;
    }
  }

 private:
  z_stream m_zs{};
  Compressed& m_out;
  bool m_ok = false;
  size_t m_first_cap = 64;
};

Compressed compress_entry(const EntrySpec& spec, uint64_t expected_size, int level) {
  Compressed out;
  if (spec.path.empty()) {
    Deflater d(level, expected_size, spec.data.data(), spec.data.size(), out);
    if (!d.ok() || !d.feed(spec.data.data(), spec.data.size(), true)) out.error = Error("zip: compression failed");
    return out;
  }
  int fd = fs::open_fd(spec.path, O_RDONLY);
  if (fd < 0) {
    out.error = errno_error("open", spec.path, errno);
    return out;
  }
  // Closed on every way out, running out of memory included.
  std::unique_ptr<int, void (*)(int*)> close_fd(&fd, [](int* f) { (void)fs::close_fd(*f); });
  constexpr size_t kBlock = size_t{256} * 1024;
  std::unique_ptr<char[]> buf = std::make_unique<char[]>(kBlock);
  std::unique_ptr<Deflater> d;
  for (;;) {
    long n = fs::read_fd(fd, buf.get(), kBlock);
    if (n < 0) {
      out.error = errno_error("read", spec.path, errno);
      break;
    }
    if (!d) {
      d = std::make_unique<Deflater>(level, expected_size, buf.get(), static_cast<size_t>(n), out);
      if (!d->ok()) {
        out.error = Error("zip: compression failed");
        break;
      }
    }
    if (!d->feed(buf.get(), static_cast<size_t>(n), n == 0)) {
      out.error = Error("zip: compression failed");
      break;
    }
    if (n == 0) break;
  }
  return out;
}

class Pipeline;

struct EntrySource {
  Pipeline* pipeline = nullptr;
  size_t index = 0;
  size_t chunk = 0;
  size_t offset = 0;
  bool opened = false;
  zip_error_t error;
};

class Pipeline {
 public:
  Pipeline(const std::vector<EntrySpec>& specs, const WriteOptions& options)
      : m_specs(specs), m_level(options.level), m_slots(specs.size()), m_sizes(specs.size(), 0) {
    for (size_t i = 0; i < specs.size(); ++i) {
      if (specs[i].directory) {
        m_slots[i].state = kReleased;
      } else if (specs[i].path.empty()) {
        m_sizes[i] = specs[i].data.size();
      } else {
        m_sizes[i] = fs::stat_path(specs[i].path).size;
      }
    }
    unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    threads = std::min<unsigned>(threads, static_cast<unsigned>(std::max<size_t>(1, specs.size())));
    for (unsigned t = 0; t < threads; ++t) m_workers.emplace_back([this] { work(); });
  }
  ~Pipeline() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_cv.notify_all();
    for (auto& w : m_workers) w.join();
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Input sizes as measured before packing (a file may still change).
  const std::vector<uint64_t>& sizes() const { return m_sizes; }

  // Waits until entry i is compressed, compressing it here when no worker has
  // taken it yet. Once it is done, only the calling thread touches its data.
  Compressed& ready(size_t i) {
    std::unique_lock lock(m_mutex);
    if (m_slots[i].state == kPending) {
      claim(i);
      lock.unlock();
      run(i);
      lock.lock();
    }
    m_cv.wait(lock, [&] { return m_slots[i].state >= kDone; });
    return m_slots[i].data;
  }

  // Frees what is left of entry i's compressed bytes; sizes and CRC stay.
  void release(size_t i) {
    {
      std::lock_guard lock(m_mutex);
      if (m_slots[i].state == kReleased) return;
      m_slots[i].state = kReleased;
      std::vector<Chunk>().swap(m_slots[i].data.chunks);
      m_in_flight -= m_sizes[i];
    }
    m_cv.notify_all();
  }

  // Bytes of entry i's data in the archive (zero for a folder).
  uint64_t compressed_size(size_t i) {
    std::lock_guard lock(m_mutex);
    return m_slots[i].data.compressed_size;
  }

  void note_error(const Error& e) {
    std::lock_guard lock(m_mutex);
    if (!m_first_error) m_first_error = e;
  }
  std::optional<Error> first_error() {
    std::lock_guard lock(m_mutex);
    return m_first_error;
  }

 private:
  enum State { kPending, kWorking, kDone, kReleased };
  struct Slot {
    State state = kPending;
    Compressed data;
  };

  void claim(size_t i) {
    m_slots[i].state = kWorking;
    m_in_flight += m_sizes[i];
  }

  void run(size_t i) {
    Compressed c;
    try {
      c = compress_entry(m_specs[i], m_sizes[i], m_level);
    } catch (const std::bad_alloc&) {
      c = Compressed{};
      c.error = Error("zip: out of memory");
    }
    {
      std::lock_guard lock(m_mutex);
      m_slots[i].data = std::move(c);
      m_slots[i].state = kDone;
    }
    m_cv.notify_all();
  }

  void work() {
    for (;;) {
      size_t i = 0;
      {
        std::unique_lock lock(m_mutex);
        for (;;) {
          while (m_next < m_slots.size() && m_slots[m_next].state != kPending) ++m_next;
          if (m_stop || m_next >= m_slots.size()) return;
          // Stay within the read-ahead budget, but always allow one entry.
          if (m_in_flight == 0 || m_in_flight + m_sizes[m_next] <= kReadAhead) break;
          m_cv.wait(lock);
        }
        i = m_next++;
        claim(i);
      }
      run(i);
    }
  }

  const std::vector<EntrySpec>& m_specs;
  int m_level;
  std::vector<Slot> m_slots;
  std::vector<uint64_t> m_sizes;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  size_t m_next = 0;
  uint64_t m_in_flight = 0;
  bool m_stop = false;
  std::optional<Error> m_first_error;
  std::vector<std::thread> m_workers;
};

zip_int64_t entry_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* src = static_cast<EntrySource*>(user);
  Pipeline& p = *src->pipeline;
  switch (cmd) {
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &src->error);
      if (st == nullptr) return -1;
      // Sizes and CRC stay known after the bytes were released.
      Compressed& c = p.ready(src->index);
      if (c.error) {
        p.note_error(*c.error);
        zip_error_set(&src->error, ZIP_ER_READ, 0);
        return -1;
      }
      zip_stat_init(st);
      st->size = c.size;
      st->comp_size = c.compressed_size;
      st->crc = c.crc;
      st->comp_method = ZIP_CM_DEFLATE;
      st->encryption_method = ZIP_EM_NONE;
      st->valid |=
          ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_OPEN: {
      // The bytes are read once: each page is gone once it was copied.
      if (src->opened) {
        zip_error_set(&src->error, ZIP_ER_INTERNAL, 0);
        return -1;
      }
      src->opened = true;
      Compressed& c = p.ready(src->index);
      if (c.error) {
        p.note_error(*c.error);
        zip_error_set(&src->error, ZIP_ER_READ, 0);
        return -1;
      }
      src->chunk = 0;
      src->offset = 0;
      return 0;
    }
    case ZIP_SOURCE_READ: {
      Compressed& c = p.ready(src->index);
      auto* out = static_cast<char*>(data);
      zip_uint64_t done = 0;
      while (done < len && src->chunk < c.chunks.size()) {
        Chunk& ch = c.chunks[src->chunk];
        size_t n = std::min<uint64_t>(ch.used - src->offset, len - done);
        std::memcpy(out + done, ch.buf.get() + src->offset, n);
        done += n;
        src->offset += n;
        if (src->offset == ch.used) {
          ch.buf.reset();
          ++src->chunk;
          src->offset = 0;
        }
      }
      return static_cast<zip_int64_t>(done);
    }
    case ZIP_SOURCE_CLOSE:
      p.release(src->index);
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&src->error, data, len);
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_READABLE;
    default:
      zip_error_set(&src->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Header fields, little-endian, at offsets the caller has checked.
uint16_t get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}
uint32_t get32(const std::string& s, size_t at) { return get16(s, at) | (uint32_t{get16(s, at + 2)} << 16); }
void zero16(std::string& s, size_t at) {
  s[at] = 0;
  s[at + 1] = 0;
}

// Clears the DOS time and date of every entry in an archive that libzip wrote
// from `data_sizes` (the bytes of each entry's data, in order): local headers
// each followed by the entry's data, then the central directory.
Status zero_dos_times(std::string& a, const std::vector<uint64_t>& data_sizes) {
  auto fits = [&](size_t at, size_t n) { return at <= a.size() && a.size() - at >= n; };
  const Error layout("zip: unexpected archive layout");
  size_t at = 0;
  for (uint64_t data : data_sizes) {
    if (!fits(at, 30) || get32(a, at) != 0x04034b50) return layout;
    zero16(a, at + 10);
    zero16(a, at + 12);
    size_t header = 30 + size_t{get16(a, at + 26)} + get16(a, at + 28);
    if (!fits(at, header) || !fits(at + header, data)) return layout;
    at += header + data;
  }
  for (size_t i = 0; i < data_sizes.size(); ++i) {
    if (!fits(at, 46) || get32(a, at) != 0x02014b50) return layout;
    zero16(a, at + 12);
    zero16(a, at + 14);
    at += 46 + size_t{get16(a, at + 28)} + get16(a, at + 30) + get16(a, at + 32);
  }
  return {};
}

const std::string kEmptyArchive("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);

}  // namespace

Result<std::string> write_archive(const std::vector<EntrySpec>& entries, const WriteOptions& options) {
  if (entries.empty()) return kEmptyArchive;
  Pipeline pipeline(entries, options);
  std::string archive;
  {
    // Room for the largest archive the measured entries can make: headers
    // with zip64 fields, the data at deflate's bound, the end records.
    uint64_t bound = 256;
    for (size_t i = 0; i < entries.size(); ++i) {
      bound += 2 * entries[i].name.size() + 128 + deflate_bound(pipeline.sizes()[i]);
    }
    try {
      archive.reserve(bound);
    } catch (const std::exception&) {
      // Too large to reserve at once: the string grows as it must.
    }
  }
  StringSink sink(archive);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_function_create(sink_callback, &sink, &err);
  if (out == nullptr) {
    std::string text = libzip_error_text(&err);
    zip_error_fini(&err);
    return fail("zip: " + text);
  }
  zip_t* za = zip_open_from_source(out, ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) {
    std::string text = libzip_error_text(&err);
    zip_error_fini(&err);
    zip_source_free(out);
    return fail("zip: " + text);
  }
  zip_error_fini(&err);

  std::vector<EntrySource> sources(entries.size());
  auto abandon = [&](const std::string& what) {
    std::string text = what + ": " + zip_strerror(za);
    zip_discard(za);
    return fail("zip: " + text);
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    const EntrySpec& e = entries[i];
    zip_int64_t idx = -1;
    if (e.directory) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_GUESS);
    } else {
      sources[i].pipeline = &pipeline;
      sources[i].index = i;
      zip_error_init(&sources[i].error);
      zip_source_t* s = zip_source_function(za, entry_callback, &sources[i]);
      if (s == nullptr) return abandon("add " + e.name);
      idx = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_GUESS);
      if (idx < 0) {
        zip_source_free(s);
        return abandon("add " + e.name);
      }
      if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE,
                                   static_cast<zip_uint32_t>(options.level)) != 0) {
        return abandon("compression of " + e.name);
      }
    }
    if (idx < 0) return abandon("add " + e.name);
    // Without a mode the entry records no attributes (MS-DOS, all bits clear).
    zip_uint8_t os = e.unix_mode ? ZIP_OPSYS_UNIX : ZIP_OPSYS_DOS;
    zip_uint32_t attr = e.unix_mode ? (*e.unix_mode << 16) : 0;
    if (zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, os, attr) != 0) {
      return abandon("attributes of " + e.name);
    }
  }
  if (zip_close(za) != 0) {
    if (auto first = pipeline.first_error()) {
      zip_discard(za);
      return *first;
    }
    return abandon("write");
  }
  for (auto& s : sources) {
    if (s.pipeline != nullptr) zip_error_fini(&s.error);
  }
  std::vector<uint64_t> data_sizes(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) data_sizes[i] = pipeline.compressed_size(i);
  if (auto st = zero_dos_times(archive, data_sizes); !st) return st.error();
  return archive;
}

// ---------------------------------------------------------------------------
// Reading.

namespace {

// The file-type bits of a Unix mode, as archives carry them on every system.
constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kTypeDir = 0040000;
constexpr uint32_t kTypeLink = 0120000;

}  // namespace

bool EntryInfo::is_directory() const {
  if (!name.empty() && name.back() == '/') return true;
  auto mode = unix_mode();
  return mode && (*mode & kTypeMask) == kTypeDir;
}

std::optional<uint32_t> EntryInfo::unix_mode() const {
  if (made_by_os != ZIP_OPSYS_UNIX) return std::nullopt;
  uint32_t mode = external_attributes >> 16;
  if (mode == 0) return std::nullopt;
  return mode;
}

bool EntryInfo::is_symlink() const {
  auto mode = unix_mode();
  return mode && (*mode & kTypeMask) == kTypeLink;
}

struct Reader::Impl {
  std::string bytes;
  zip_t* za = nullptr;
  ~Impl() {
    if (za != nullptr) zip_discard(za);
  }
};

Reader::Reader(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::open(std::string bytes) {
  // libzip takes empty input for an empty archive; it is not one.
  if (bytes.size() < 22) return fail("Not a zip archive");
  auto impl = std::make_unique<Impl>();
  impl->bytes = std::move(bytes);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(impl->bytes.data(), impl->bytes.size(), 0, &err);
  if (src == nullptr) {
    std::string text = libzip_error_text(&err);
    zip_error_fini(&err);
    return fail(text);
  }
  impl->za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (impl->za == nullptr) {
    std::string text = libzip_error_text(&err);
    zip_error_fini(&err);
    zip_source_free(src);
    return fail(text);
  }
  zip_error_fini(&err);

  zip_int64_t n = zip_get_num_entries(impl->za, 0);
  std::vector<EntryInfo> entries;
  for (zip_int64_t i = 0; i < n; ++i) {
    auto idx = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(impl->za, idx, ZIP_FL_ENC_RAW);
    if (name == nullptr) return fail(zip_strerror(impl->za));
    EntryInfo info;
    info.index = idx;
    info.name = name;
    zip_uint8_t os = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(impl->za, idx, 0, &os, &attr) == 0) {
      info.made_by_os = os;
      info.external_attributes = attr;
    }
    entries.push_back(std::move(info));
  }
  Reader r(std::move(impl));
  r.m_entries = std::move(entries);
  return r;
}

Status Reader::read(uint64_t index, const std::function<Status(const char*, size_t)>& sink) const {
  return detail::stream_entry(m_impl->za, index, size_t{64} * 1024, sink);
}

Result<std::string> Reader::read_all(uint64_t index) const {
  return detail::read_entry(m_impl->za, index, size_t{64} * 1024);
}

namespace detail {

Status stream_entry(zip_t* za, uint64_t index, size_t piece, const std::function<Status(const char*, size_t)>& sink) {
  zip_file_t* f = zip_fopen_index(za, index, 0);
  if (f == nullptr) return fail(zip_strerror(za));
  auto buf = std::make_unique<char[]>(piece);
  Status result;
  for (;;) {
    zip_int64_t n = zip_fread(f, buf.get(), piece);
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

Result<std::string> read_entry(zip_t* za, uint64_t index, size_t piece) {
  std::string out;
  auto st = stream_entry(za, index, piece, [&](const char* p, size_t n) -> Status {
    out.append(p, n);
    return {};
  });
  if (!st) return st.error();
  return out;
}

}  // namespace detail

}  // namespace tandaru::zip
