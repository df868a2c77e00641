/*
 * Checks SHA-256 hashing of memory and files, and the search for a digest in a checksum list.
 * Known digests pin the in-memory hasher, whose result then serves as the reference for
 * file_sha256. The list cases look up one name in many layouts, and a separate check decides
 * whether a text has the form of a digest.
 */
#include "base/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"

namespace tandaru {
namespace {

struct Vector {
  std::string input;
  const char* digest;
};

// The order matters: another test uses index 0 as the digest of no data and index 1 as that of
// "abc".
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownVectorsOneShotAndInPieces) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(sha256_hex(v.input), v.digest) << v.input.size() << " bytes";
    // Uneven pieces cross the 64-byte block boundaries at odd places.
    Sha256 h;
    // The steps run 1, 4, 13, 40, 121, so the fifth piece covers bytes 58 to 178 and crosses two
    // block boundaries. Adding 1 after the remainder keeps the step from reaching zero, which
    // would loop forever.
    for (size_t pos = 0, step = 1; pos < v.input.size(); pos += step, step = step * 3 % 997 + 1) {
      h.update(std::string_view(v.input).substr(pos, step));
    }
    EXPECT_EQ(h.hex_digest(), v.digest) << v.input.size() << " bytes in pieces";
  }
}

TEST(Sha256, DigestStartsTheHasherOver) {
  Sha256 h;
  h.update("abc");
  EXPECT_EQ(h.hex_digest(), kVectors[1].digest);
  // No update came in between, so this is the digest of empty input: reading a digest also resets
  // the hasher.
  EXPECT_EQ(h.hex_digest(), kVectors[0].digest);
  h.update("abc");
  EXPECT_EQ(h.hex_digest(), kVectors[1].digest);
}

TEST(Sha256, HexIsLowerCase) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes, sizeof bytes), "000fa0ff");
}

TEST(FileSha256, StreamsFilesLargerThanOneReadBuffer) {
  test::TempDir dir;
  // The sizes are empty, one byte, one byte short of 2^18, and three times 2^18 plus a remainder
  // of 17.
  for (size_t size : {size_t{0}, size_t{1}, size_t{(1 << 18) - 1}, size_t{(1 << 18) * 3 + 17}}) {
    std::string data(size, '\0');
    // With i * 131 alone the bytes would repeat every 256 and all blocks of 2^18 would be equal.
    // The i / 7 term makes them differ, so blocks hashed in the wrong order change the digest.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    test::write_file(dir / "f", data);
    auto got = file_sha256(dir / "f");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, sha256_hex(data)) << size;
  }
}

TEST(FileSha256, ReportsOpenAndReadFailuresWithThePath) {
  test::TempDir dir;
  auto missing = file_sha256(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "missing") + ": No such file or directory");
  // A folder can be opened for reading and fails only at the first read, hence the other verb in
  // the message.
  auto folder = file_sha256(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + dir.path() + ": Is a directory");
}

TEST(FindListedDigest, ReadsTheChecksumListFormat) {
  const std::string d1(64, 'a');
  const std::string d2(64, 'b');
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  struct Case {
    const char* what;
    std::string list;
    std::optional<std::string> want;
  };
  // A line counts only with exactly two fields, and its digest comes back in lower case without a
  // check of its form. That is why the last case expects a digest that still carries the
  // byte-order mark.
  const Case cases[] = {
      {"two spaces", d1 + "  tool\n", d1},
      {"binary mark", d1 + " *tool\n", d1},
      {"upper case digest", upper + "  tool\n", "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"},
      {"tabs, CRLF and no final newline", "\t" + d1 + "\ttool\r\n" + d2 + " other\r", d1},
      {"first entry wins", d1 + "  tool\n" + d2 + "  tool\n", d1},
      {"later line after others", d2 + "  other\n\n" + d1 + "  tool", d1},
      {"three fields ignored", d1 + "  tool  extra\n", std::nullopt},
      {"three fields skipped, two-field line used", d2 + "  tool x\n" + d1 + "  tool\n", d1},
      {"one field ignored", "tool\n", std::nullopt},
      {"name must match whole", d1 + "  tool.exe\n" + d2 + "  xtool\n", std::nullopt},
      {"only one mark is dropped", d1 + "  **tool\n", std::nullopt},
      {"empty list", "", std::nullopt},
      {"byte-order mark before the list", "\xEF\xBB\xBF" + d1 + "  tool\n", d1},
      {"byte-order mark on a later line stays", d2 + "  other\n\xEF\xBB\xBF" + d1 + "  tool\n", "\xEF\xBB\xBF" + d1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_listed_digest(c.list, "tool"), c.want) << c.what;
  }
}

TEST(FindListedDigest, ASha256DigestIs64LowerCaseHexDigits) {
  EXPECT_TRUE(is_sha256_hex(std::string(64, 'a')));
  EXPECT_TRUE(is_sha256_hex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  // The last value is 3 + 61 = 64 bytes long, so a check of the length alone would accept it.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                 std::string(63, 'a') + "A", std::string(), "\xEF\xBB\xBF" + std::string(61, 'a')}) {
    EXPECT_FALSE(is_sha256_hex(bad)) << bad;
  }
}

}  // namespace
}  // namespace tandaru
