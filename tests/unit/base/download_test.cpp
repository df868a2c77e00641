#include "base/download.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/sha256.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace tandaru {
namespace {

// The body streamed into a file made by `create`; the file's failures carry
// a kind that says whether writing or closing it failed. The file is opened
// through a link to a device that refuses one or the other (/dev/full
// refuses writes, /dev/null a sync); the link is what gets removed.
TEST(StreamHashed, FileFailuresCarryTheirKind) {
  test::FakeHttpServer site;
  site.answer("GET", "/file", 200, "the body", "application/octet-stream");
  struct Case {
    const char* target;  // nullptr: a plain file
    const ErrorKind* kind;
    std::string message;  // after the path
  } cases[] = {
      {nullptr, nullptr, ""},
      {"/dev/full", &download::kFileWriteFailed, ": No space left on device"},
      {"/dev/null", &download::kFileCloseFailed, ": Invalid argument"},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    const std::string path = d / "download";
    if (c.target != nullptr) std::filesystem::create_symlink(c.target, path);
    auto got = download::stream_hashed(site.url() + "/file", [&]() -> Result<download::CreatedFile> {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return Error("open failed");
      return download::CreatedFile{fd, path};
    });
    if (c.kind == nullptr) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->digest, sha256_hex("the body"));
      EXPECT_EQ(test::read_file(path), "the body");
      continue;
    }
    ASSERT_FALSE(got) << c.target;
    EXPECT_TRUE(got.error().is(*c.kind)) << c.target;
    const ErrorKind* other =
        c.kind == &download::kFileWriteFailed ? &download::kFileCloseFailed : &download::kFileWriteFailed;
    EXPECT_FALSE(got.error().is(*other)) << c.target;
    const std::string op = c.kind == &download::kFileWriteFailed ? "write " : "sync ";
    EXPECT_EQ(got.error().message(), op + path + c.message);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path))) << c.target;
  }
}

}  // namespace
}  // namespace tandaru
