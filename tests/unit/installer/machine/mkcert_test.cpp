/*
 * Checks how the installer gets an mkcert program: from PATH, from the cache under the home
 * folder, or by a download that must match a SHA-256 digest. Downloads come from a local HTTP
 * server whose address is put into the settings. ensure_mkcert is tested with the pinned digests,
 * while download_mkcert takes the digest as an argument and so can be tested with any bytes. A
 * failed download must leave the cache empty, since a file left there could be taken for a usable
 * program later.
 */
#include "installer/machine/mkcert.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/download.hpp"
#include "base/sha256.hpp"
#include "installer/core/session.hpp"
#include "support/fake_http_server.hpp"
#include "unit/installer/fixture.hpp"

namespace tandaru::installer {
namespace {

using testing::InstallerFixture;

// A platform without a pinned digest yields an empty name, so nothing unverifiable can be chosen
// for download.
TEST(Mkcert, ArtifactOnlyWhenPinned) {
  EXPECT_EQ(mkcert_artifact("windows", "amd64"), "mkcert-v1.4.4-windows-amd64.exe");
  EXPECT_EQ(mkcert_artifact("linux", "amd64"), "mkcert-v1.4.4-linux-amd64");
  EXPECT_EQ(mkcert_artifact("linux", "arm64"), "mkcert-v1.4.4-linux-arm64");
  EXPECT_EQ(mkcert_artifact("linux", "386"), "");
  EXPECT_EQ(mkcert_artifact("freebsd", "amd64"), "");
}

// No mkcert on PATH (only a docker stub) and an empty HOME, so ensure_mkcert
// downloads from the fake site.
struct DownloadFixture : InstallerFixture {
  test::TempDir home;
  test::TempDir bin;
  // The server runs locally, so the tests need no network.
  test::FakeHttpServer site;
  // Built from home, which therefore has to be declared above it.
  std::string cache_dir = home / ".tandaru/bin";

  DownloadFixture() {
    // The folder holds nothing but docker, and PATH below names only this folder, so an mkcert
    // installed on the test machine is not found.
    std::filesystem::create_symlink(std::string(TANDARU_STUB_DIR) + "/docker", bin / "docker");
    ctx.env.set("HOME", home.path());
    ctx.env.set("PATH", bin.path());
    ctx.settings = Settings(Env(), {{"mkcert_download_url", site.url() + "/mkcert/v1.4.4/"}}, {});
  }
  std::string artifact() const { return mkcert_artifact_name("linux", "amd64"); }
  // Matches the download setting, which ends in a slash and gets the artifact name appended.
  std::string path() const { return "/mkcert/v1.4.4/" + artifact(); }
};

// Covers three ways to fail: complete but wrong bytes, an HTTP error, and a connection that ends
// early. Each must name its cause and leave no file behind.
TEST(Mkcert, FailedDownloadsLeaveNothingInTheCache) {
  const std::string pinned = *mkcert_digest("mkcert-v1.4.4-linux-amd64");
  struct Case {
    const char* what;
    std::function<void(httplib::Response&)> answer;
    // Just the start is fixed, because the text after "copy=" depends on how the HTTP client words
    // the broken transfer.
    std::string message;  // prefix
  } cases[] = {
      {"tampered", [](httplib::Response& r) { r.set_content("not mkcert", "application/octet-stream"); },
       "mkcert checksum mismatch: expected " + pinned + ", got " + sha256_hex("not mkcert")},
      {"missing",
       [](httplib::Response& r) {
         r.status = 404;
         r.set_content("no", "text/plain");
       },
       "downloading mkcert: HTTP 404 Not Found"},
      {"cut off",
       [](httplib::Response& r) {
         // Announces 100000 bytes but sends 7 and gives up, so the client sees a body shorter than
         // promised.
         r.set_content_provider(100000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
           sink.write("partial", 7);
           return false;
         });
       },
       "downloading mkcert: copy="},
  };
  for (const auto& c : cases) {
    DownloadFixture f;
    if (f.artifact() != "mkcert-v1.4.4-linux-amd64") GTEST_SKIP() << "pinned digests are tested on linux/amd64";
    f.site.on("GET", f.path(), [&c](const httplib::Request&, httplib::Response& r) { c.answer(r); });
    auto got = ensure_mkcert(f.s());
    ASSERT_FALSE(got) << c.what;
    // rfind with position 0 looks only at the start of the message, which makes this a prefix
    // test.
    EXPECT_EQ(got.error().message().rfind(c.message, 0), 0u) << c.what << ": " << got.error().message();
    // is_empty throws for a folder that does not exist, so this also requires the cache folder to
    // have been created.
    EXPECT_TRUE(std::filesystem::is_empty(f.cache_dir)) << c.what;
    EXPECT_EQ(f.out.str(), "Downloading " + f.site.url() + f.path() + "...\n") << c.what;
  }
}

// Whether the file failed at writing or at closing is told by the error's
// kind, not its text: the temporary file is put on devices that refuse one
// or the other (/dev/full refuses writes, /dev/null a sync).
TEST(Mkcert, CopyAndCloseFailuresAreToldByTheirKind) {
  struct Case {
    const char* device;
    const ErrorKind* kind;
    // The path changes with each run, so the message is put together around it: for /dev/full it
    // reads "copy=write", the path, then "No space left on device close=<nil>".
    std::string copy, close;  // around the temporary file's path
  } cases[] = {
      {"/dev/full", &download::kFileWriteFailed, "copy=write ", ": No space left on device close=<nil>"},
      {"/dev/null", &download::kFileCloseFailed, "copy=<nil> close=sync ", ": Invalid argument"},
  };
  for (const auto& c : cases) {
    DownloadFixture f;
    f.site.answer("GET", f.path(), 200, "bytes of mkcert", "application/octet-stream");
    std::filesystem::create_directories(f.cache_dir);
    // Has to be the very name that download_mkcert writes to. Opening it then follows the link to
    // the device, and the failure comes from there.
    const std::string temp = f.cache_dir + "/mkcert.download";
    std::filesystem::create_symlink(c.device, temp);
    // The digest belongs to the bytes served, so a checksum mismatch can't be what fails here.
    auto got = download_mkcert(f.s(), f.artifact(), sha256_hex("bytes of mkcert"));
    ASSERT_FALSE(got) << c.device;
    EXPECT_TRUE(got.error().is(*c.kind)) << c.device;
    EXPECT_EQ(got.error().message(), "downloading mkcert: " + c.copy + temp + c.close);
    // The link itself must be gone too, or the next download would write to the device again.
    EXPECT_TRUE(std::filesystem::is_empty(f.cache_dir)) << c.device;
  }
}

TEST(Mkcert, AVerifiedDownloadBecomesTheCachedProgram) {
  DownloadFixture f;
  // Needs mkcert installed on the test machine. Its own digest is passed below, so it need not be
  // the pinned build.
  const std::string bytes = test::read_file("/usr/bin/mkcert");
  f.site.answer("GET", f.path(), 200, bytes, "application/octet-stream");
  auto got = download_mkcert(f.s(), f.artifact(), sha256_hex(bytes));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, f.cache_dir + "/mkcert");
  EXPECT_EQ(test::file_mode(*got), 0755);
  EXPECT_EQ(f.out.str(), "Downloading " + f.site.url() + f.path() + "...\nmkcert v1.4.4 saved to " + *got + ".\n");
  // One entry means that the temporary file was renamed or removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.cache_dir), {}), 1);

  // The cached copy runs, and is used from now on without a download.
  test::TempDir caroot;
  // CAROOT points to a temporary folder, so the program reports that one and leaves a real
  // certificate authority alone.
  SystemProcessRunner runner{Env({{"CAROOT", caroot.path()}, {"PATH", "/usr/bin:/bin"}})};
  Command cmd;
  cmd.program = *got;
  cmd.args = {"-CAROOT"};
  cmd.out = Stream::kCapture;
  auto ran = runner.run(cmd);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->out, caroot.path() + "\n");
  // Forgets the download above, so that the empty list below speaks for ensure_mkcert alone.
  f.site.clear_requests();
  EXPECT_EQ(*ensure_mkcert(f.s()), *got);
  EXPECT_TRUE(f.site.requests().empty());

  // A program on PATH comes first.
  f.ctx.env.set("PATH", std::string(TANDARU_STUB_DIR));
  EXPECT_EQ(*ensure_mkcert(f.s()), std::string(TANDARU_STUB_DIR) + "/mkcert");
}

// Pins the digest table by content and order. Whoever adds or removes an artifact has to change
// the list of names here as well.
TEST(MkcertTable, MkcertArtifactsAndUnknownDigestsAreRefused) {
  EXPECT_EQ(mkcert_artifact_name("windows", "amd64"), "mkcert-v1.4.4-windows-amd64.exe");
  EXPECT_EQ(mkcert_artifact_name("linux", "arm64"), "mkcert-v1.4.4-linux-arm64");
  std::vector<std::string> names;
  for (const auto& a : mkcert_digests()) {
    names.emplace_back(a.name);
    std::string d = a.sha256;
    // Every pinned digest is 64 lower-case hex digits.
    EXPECT_EQ(d.size(), 64u) << a.name;
    EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos) << a.name;
    // The lookup by name has to find every entry of the table it searches.
    EXPECT_EQ(mkcert_digest(a.name), d);
  }
  // One digest is written out in full, so a table that is well formed but altered for this
  // artifact still fails.
  EXPECT_EQ(mkcert_digest("mkcert-v1.4.4-linux-amd64"),
            "6d31c65b03972c6dc4a14ab429f2928300518b26503f58723e532d1b0a3bbb52");
  EXPECT_EQ(names, (std::vector<std::string>{"mkcert-v1.4.4-windows-amd64.exe", "mkcert-v1.4.4-linux-amd64",
                                             "mkcert-v1.4.4-linux-arm64", "mkcert-v1.4.4-darwin-amd64",
                                             "mkcert-v1.4.4-darwin-arm64"}));
  // An unknown name gives no value at all, so it can't be mistaken for a digest.
  EXPECT_EQ(mkcert_digest("mkcert-v1.4.4-freebsd-amd64"), std::nullopt);
}

}  // namespace
}  // namespace tandaru::installer
