/*
 * Checks the zip writer and reader against each other, against the raw headers and against the
 * unzip program. The write cases turn a list of EntrySpec values, backed by files or by memory,
 * into an archive held in a string, which Reader::open then lists and read_all unpacks. The read
 * cases hand the reader text that is no archive, a hand-built archive with misleading records in
 * its comment, and one with a damaged byte.
 */
#include "base/zip.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <initializer_list>
#include <random>

#include "base/process.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_headers.hpp"

namespace tandaru::zip {
namespace {

using test::TempDir;

// The generator's output is fixed by the C++ standard, so a seed gives the same bytes on every run
// and a failure can be repeated. Such bytes hardly compress, unlike the run of one letter used
// beside them.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

TEST(ZipWrite, RoundTripsFilesAndMemoryEntriesInOrder) {
  TempDir dir;
  // Sizes around the 1 MiB chunk boundary and an empty file.
  std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "hello"},
      {"empty", ""},
      {"big.bin", random_bytes((1 << 20) + 17, 1)},
      {"text.txt", std::string(3 << 20, 'x')},
  };
  std::vector<EntrySpec> specs;
  for (const auto& [name, content] : files) {
    test::write_file(dir / name, content);
    // A file entry names its path and leaves the data empty; the in-memory entry below does the
    // reverse. Without a mode, no Unix attributes are recorded.
    specs.push_back({"sub/" + name, dir / name, "", false, std::nullopt});
  }
  specs.push_back({"mem.txt", "", "in memory", false, std::nullopt});

  // Entries have to come out in the order of the specs and with the right content, whatever the
  // number of threads.
  for (unsigned threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(threads);
    auto archive = write_archive(specs, {6, threads});
    ASSERT_TRUE(archive) << archive.error().message();
    auto reader = Reader::open(*archive);
    ASSERT_TRUE(reader) << reader.error().message();
    ASSERT_EQ(reader->entries().size(), specs.size());
    auto stored = test::stored_entries(*archive);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), specs.size());
    for (size_t i = 0; i < specs.size(); ++i) {
      const EntryInfo& e = reader->entries()[i];
      const test::StoredEntry& h = (*stored)[i];
      EXPECT_EQ(e.name, specs[i].name);
      EXPECT_EQ(h.name, specs[i].name);
      // Method 8 is deflate in the zip format, and it is expected even for the empty file.
      EXPECT_EQ(h.method, 8) << e.name;
      // The files were written just now, so zero times show that no modification time gets into
      // the archive, neither in the central directory nor in the local header.
      EXPECT_EQ(h.dos_time, 0) << e.name;
      EXPECT_EQ(h.dos_date, 0) << e.name;
      EXPECT_EQ(h.local_dos_time, 0) << e.name;
      EXPECT_EQ(h.local_dos_date, 0) << e.name;
      EXPECT_EQ(h.external_attributes, 0u) << e.name;
      EXPECT_FALSE(e.unix_mode().has_value());
      auto data = reader->read_all(e.index);
      ASSERT_TRUE(data) << data.error().message();
      // The file entries come first in specs, so an index past the end of files belongs to the
      // in-memory entry and is compared with its own data.
      EXPECT_EQ(*data, i < files.size() ? files[i].second : specs[i].data) << e.name;
    }
    // The text file compresses well: the data really is deflated.
    EXPECT_LT((*stored)[3].compressed_size, 100000u);
  }
}

TEST(ZipWrite, ArchiveIsReadableByUnzip) {
  TempDir dir;
  test::write_file(dir / "f.txt", "content of f\n");
  auto archive =
      write_archive({{"d/f.txt", dir / "f.txt", "", false, std::nullopt}, {"g.txt", "", "gee", false, std::nullopt}});
  ASSERT_TRUE(archive);
  test::write_file(dir / "a.zip", *archive);
  // A separate program reads the archive, because a mistake shared by the writer and the reader
  // would pass a round trip. The test needs unzip to be installed.
  SystemProcessRunner runner{Env::from_process()};
  Command cmd;
  cmd.program = "unzip";
  cmd.args = {"-t", dir / "a.zip"};
  cmd.out = Stream::kCapture;
  cmd.err = Stream::kCapture;
  auto r = runner.run(cmd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  EXPECT_NE(r->out.find("No errors detected"), std::string::npos) << r->out;
}

TEST(ZipWrite, NoEntriesGivesTheEmptyArchive) {
  auto archive = write_archive({});
  ASSERT_TRUE(archive);
  // An archive without entries is just the end record, which takes 22 bytes when it has no
  // comment.
  EXPECT_EQ(archive->size(), 22u);
  auto reader = Reader::open(*archive);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_TRUE(reader->entries().empty());
}

TEST(ZipWrite, UnreadableFileFailsWithItsPath) {
  TempDir dir;
  test::write_file(dir / "ok.txt", "fine");
  auto archive = write_archive(
      {{"ok.txt", dir / "ok.txt", "", false, std::nullopt}, {"gone.txt", dir / "gone.txt", "", false, std::nullopt}});
  // One file that cannot be opened fails the whole archive, even though the entry before it is
  // readable.
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().message(), "open " + (dir / "gone.txt") + ": No such file or directory");
}

TEST(ZipWrite, RecordsUnixModesAndFolders) {
  // The modes carry the file type bits as well: 040755 is a folder, 0100750 a regular file and
  // 0120777 a symbolic link, whose data is its target.
  auto archive = write_archive({{"top/", "", "", true, 040755},
                                {"top/run.sh", "", "#!/bin/sh\n", false, 0100750},
                                {"top/link", "", "target", false, 0120777}});
  ASSERT_TRUE(archive) << archive.error().message();
  auto reader = Reader::open(*archive);
  ASSERT_TRUE(reader);
  const auto& e = reader->entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_TRUE(e[0].is_directory());
  EXPECT_FALSE(e[1].is_directory());
  ASSERT_TRUE(e[1].unix_mode());
  // The mask drops the file type and leaves the permissions: 0100750 & 07777 is 0750.
  EXPECT_EQ(*e[1].unix_mode() & 07777, 0750u);
  EXPECT_TRUE(e[2].is_symlink());
  EXPECT_FALSE(e[1].is_symlink());
}

TEST(ZipRead, RejectsWhatIsNotAnArchive) {
  // The text starts with the signature of a local header but has no end record, which is where an
  // archive's directory is found.
  EXPECT_FALSE(Reader::open("PK\x03\x04 but nothing else"));
  EXPECT_FALSE(Reader::open(""));
}

// Little-endian fields of the given widths in bytes, one after the other.
std::string fields(std::initializer_list<std::pair<uint64_t, int>> values) {
  std::string out;
  for (auto [v, width] : values) {
    for (int i = 0; i < width; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  return out;
}

// A valid one-entry archive (187 bytes) whose comment ends in a second, fake
// end record. It asks for a zip64 end record 16 bytes short of 2^64, an offset
// that a check written as `offset + 56 <= size` lets through after wrapping.
// libzip reads the real end record and accepts the archive.
std::string archive_with_fake_zip64_end() {
  const std::string name = "a";
  const std::string content = "A stored entry, and a comment that fakes zip6";
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  // The entry is stored without compression, so this one length fills both the compressed and the
  // uncompressed size.
  const uint64_t n = content.size();
  // The local part is a header of 30 bytes, the name of 1 and the content of 45, together 76,
  // which is also where the central directory starts.
  std::string local =
      fields({{0x04034b50, 4}, {10, 2}, {0, 2}, {0, 2}, {0, 4}, {crc, 4}, {n, 4}, {n, 4}, {name.size(), 2}, {0, 2}}) +
      name + content;
  std::string central = fields({{0x02014b50, 4},
                                {10, 2},
                                {10, 2},
                                {0, 2},
                                {0, 2},
                                {0, 4},
                                {crc, 4},
                                {n, 4},
                                {n, 4},
                                {name.size(), 2},
                                {0, 2},
                                {0, 2},
                                {0, 2},
                                {0, 2},
                                {0, 4},
                                {0, 4}}) +
                        name;
  // The locator takes 20 bytes and stands right before the fake end record, where a zip64 reader
  // looks for it. Its offset is 2^64 - 16, and adding 56 wraps round to 40, which would seem to
  // lie within the 187 bytes.
  std::string comment = fields({{0x07064b50, 4}, {0, 4}, {~uint64_t{15}, 8}, {1, 4}}) +  // zip64 locator
                        fields({{0x06054b50, 4},
                                {0, 2},
                                {0, 2},
                                {0xffff, 2},
                                {0xffff, 2},
                                {0xffffffff, 4},
                                {0xffffffff, 4},
                                {0, 2}});  // end record asking for zip64
  // The real end record gives a comment length of 42, the 20 and 22 bytes of the two fakes, so the
  // comment ends exactly at the end of the archive: 76 + 47 + 22 + 42 = 187.
  return local + central +
         fields({{0x06054b50, 4},
                 {0, 2},
                 {0, 2},
                 {1, 2},
                 {1, 2},
                 {central.size(), 4},
                 {local.size(), 4},
                 {comment.size(), 2}}) +
         comment;
}

TEST(ZipRead, FakeZip64RecordsInTheCommentAreNotFollowed) {
  std::string archive = archive_with_fake_zip64_end();
  ASSERT_EQ(archive.size(), 187u);
  auto reader = Reader::open(archive);
  // Refusing the archive would be wrong as well: it has to open and yield the one real entry.
  ASSERT_TRUE(reader) << reader.error().message();
  ASSERT_EQ(reader->entries().size(), 1u);
  EXPECT_EQ(reader->entries()[0].name, "a");
  auto data = reader->read_all(0);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(*data, "A stored entry, and a comment that fakes zip6");
}

TEST(ZipRead, DetectsCorruptedData) {
  auto archive = write_archive({{"a.txt", "", std::string(5000, 'a') + "tail", false, std::nullopt}});
  ASSERT_TRUE(archive);
  std::string bad = *archive;
  // Flip a byte inside the compressed data (after the 30-byte local header and the name).
  bad[30 + 5 + 3] ^= 0x55;
  auto reader = Reader::open(bad);
  // The directory at the end is intact, so opening succeeds and the damage shows only when the
  // entry is read.
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_FALSE(reader->read_all(0));
}

}  // namespace
}  // namespace tandaru::zip
