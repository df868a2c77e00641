/*
 * Checks the self-update steps one by one against a local HTTP server and temporary folders:
 * picking an asset name and base URL, looking up a digest in checksums.txt, downloading and
 * verifying the asset, and swapping it in for the executable. The steps meet in one folder: the
 * download lands beside the executable under a .tandaru-update- name, and the swap tests start
 * from a file so named. Folder listings are compared as well as results, so a stray temporary or
 * .old file fails a test too. The last test joins the steps through run_update, but only as far as
 * the reading of the executable.
 */
#include "selfupdate/self_update.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/sha256.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace tandaru::selfupdate {
namespace {

// A folder that cannot be opened gives an empty set, just like an empty one. Names with a leading
// dot are kept, since the temporary update files have one.
std::set<std::string> folder_entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    ::closedir(d);
  }
  return names;
}

const Platform kLinux{"linux", "amd64"};

TEST(AssetName, FromOsAndArchitecture) {
  EXPECT_EQ(asset_name({"linux", "amd64"}), "tandaru-linux-amd64");
  EXPECT_EQ(asset_name({"linux", "arm64"}), "tandaru-linux-arm64");
  EXPECT_EQ(asset_name({"windows", "amd64"}), "tandaru-windows-amd64.exe");
#if defined(__linux__) && defined(__x86_64__)
  // The expected name is fixed, so this line is compiled only where the build platform is known to
  // be linux/amd64.
  EXPECT_EQ(asset_name(build_platform()), "tandaru-linux-amd64");
#endif
}

TEST(UpdateBaseUrl, AppendsTheDistPathToTheSetting) {
  using Vars = std::map<std::string, std::string>;
  // The slash at the end of the setting must not be doubled when /brisel-cli/dist is added.
  Settings with_slash(Env(Vars{}), {{"dist_url", "https://objects.example/"}}, {});
  EXPECT_EQ(update_base_url(with_slash).value_or(""), "https://objects.example/brisel-cli/dist");
  // Both sources are set here, and the environment variable wins over the setting.
  Settings overridden(Env(Vars{{"TANDARU_DIST_URL", "http://127.0.0.1:9"}}), {{"dist_url", "https://x"}}, {});
  EXPECT_EQ(update_base_url(overridden).value_or(""), "http://127.0.0.1:9/brisel-cli/dist");
  // There is no built-in default: with neither source set, the result holds no URL.
  EXPECT_FALSE(update_base_url(Settings(Env(Vars{}), {}, {})));
}

TEST(ReinstallHint, NamesTheWaysThatExistOnThePlatform) {
  const std::string base = "https://objects.example/brisel-cli/dist";
  // Windows: the installer script, run by PowerShell.
  EXPECT_EQ(reinstall_hint({"windows", "amd64"}, "https://install.example/", base),
            "\n💡 Or reinstall with the installer:\n   irm https://install.example/install.ps1 | iex\n");
  // Linux: the Debian package or the single file; no PowerShell.
  EXPECT_EQ(reinstall_hint(kLinux, "https://install.example", base),
            "\n💡 Or reinstall from https://objects.example/brisel-cli/dist/:\n"
            "   Debian package: sudo apt install ./tandaru_<version>_amd64.deb\n"
            "   single file: tandaru-linux-amd64, checked against checksums.txt, in place of this executable\n");
  // With an empty base the hint names the site in words, where the Linux text above prints the
  // URL. The darwin text also has no apt line.
  EXPECT_EQ(reinstall_hint({"darwin", "arm64"}, "", ""),
            "\n💡 Or reinstall from the distribution site:\n"
            "   single file: tandaru-darwin-arm64, checked against checksums.txt, in place of this executable\n");
}

TEST(CurrentBinaryPath, IsTheResolvedPathOfThisProcess) {
  auto path = current_binary_path();
  ASSERT_TRUE(path) << path.error().message();
  // realpath needs room for PATH_MAX bytes, which is 4096 on Linux, where /proc/self/exe links to
  // the running program.
  char buf[4096];
  ASSERT_NE(::realpath("/proc/self/exe", buf), nullptr);
  EXPECT_EQ(*path, buf);
}

class FetchChecksumTest : public ::testing::Test {
 protected:
  test::FakeHttpServer server;
  std::string base() const { return server.url() + "/dist"; }
};

TEST_F(FetchChecksumTest, FindsTheAssetsEntry) {
  const std::string digest(64, 'c');
  // The wanted asset is on the second line, behind another valid digest, so taking the first line
  // of the list would fail here.
  server.answer("GET", "/dist/checksums.txt", 200,
                std::string(64, 'd') + "  tandaru-windows-amd64.exe\n" + digest + "  tandaru-linux-amd64\n",
                "text/plain");
  auto got = fetch_remote_checksum(base(), "tandaru-linux-amd64", kLinux);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, digest);
}

TEST_F(FetchChecksumTest, RefusesAnEntryThatIsNoDigest) {
  // Upper case is fine; the first entry naming the asset is the one judged.
  server.answer("GET", "/dist/checksums.txt", 200, std::string(64, 'A') + "  tandaru-linux-amd64\n", "text/plain");
  // The digest comes back in lower case: 64 times A in the list is returned as 64 times a.
  EXPECT_EQ(fetch_remote_checksum(base(), "tandaru-linux-amd64", kLinux).value_or(""), std::string(64, 'a'));
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string("x")}) {
    // The second line is a valid entry for the same asset. A lookup that skipped the bad line
    // would return the b digest, and the test would fail. The bad values are one digit short, one
    // digit too long, 64 characters with a g among them, and a single letter.
    server.answer("GET", "/dist/checksums.txt", 200,
                  bad + "  tandaru-linux-amd64\n" + std::string(64, 'b') + "  tandaru-linux-amd64\n", "text/plain");
    auto got = fetch_remote_checksum(base(), "tandaru-linux-amd64", kLinux);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(),
              "checksums.txt lists no valid SHA-256 digest for tandaru-linux-amd64 (expected 64 hexadecimal digits)");
  }
}

TEST_F(FetchChecksumTest, ReadsOnlyTheFirstMebibyte) {
  const std::string entry = std::string(64, 'e') + "  tandaru-linux-amd64";
  // The entry ends exactly at the limit in the first list and one byte past
  // it in the second.
  const std::string inside = std::string(kChecksumListLimit - entry.size() - 1, '#') + "\n" + entry;
  // The entry is 64 + 2 + 19 = 85 bytes. The first list is (limit - 86) + 1 + 85 = limit bytes
  // long, this one limit + 1. Cut at the limit, its last line ends in "amd6", which no longer
  // names the asset.
  const std::string beyond = std::string(kChecksumListLimit - entry.size(), '#') + "\n" + entry;
  // The added newline already lies past the limit, so the last entry has to count without one.
  server.answer("GET", "/dist/checksums.txt", 200, inside + "\n", "text/plain");
  EXPECT_EQ(fetch_remote_checksum(base(), "tandaru-linux-amd64", kLinux).value_or(""), std::string(64, 'e'));

  server.answer("GET", "/dist/checksums.txt", 200, beyond + "\n", "text/plain");
  auto got = fetch_remote_checksum(base(), "tandaru-linux-amd64", kLinux);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "checksums.txt has no entry for tandaru-linux-amd64 - no published build for linux/amd64");
}

TEST_F(FetchChecksumTest, StopsReadingAnEndlessList) {
  // Atomic because the provider adds to it on a server thread while the test reads it on its own.
  std::atomic<size_t> sent{0};
  server.on("GET", "/dist/checksums.txt", [&sent](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&sent](size_t, httplib::DataSink& sink) {
      static const std::string kLine = std::string(64, 'f') + "  other-file\n";
      // A reader that never stopped would run into this 512 MiB stop and then fail the 64 MiB
      // check below, instead of hanging the test.
      if (sent > (size_t{512} << 20)) return false;  // a safety net, far above the limit
      // The write fails once the client has closed the connection, which is how the list normally
      // ends here.
      if (!sink.write(kLine.data(), kLine.size())) return false;
      sent += kLine.size();
      return true;
    });
  });
  auto got = fetch_remote_checksum(base(), "tandaru-linux-amd64", kLinux);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("has no entry"), std::string::npos) << got.error().message();
  // Socket buffers let the server get somewhat ahead of the reader.
  EXPECT_LT(sent.load(), size_t{64} << 20);
}

TEST_F(FetchChecksumTest, StatusAndTransportFailures) {
  // The message carries the status and its standard phrase, but not the body the server sent.
  server.answer("GET", "/dist/checksums.txt", 404, "no such key", "text/plain");
  auto missing = fetch_remote_checksum(base(), "a", kLinux);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "fetching checksums.txt: HTTP 404 Not Found");

  server.answer("GET", "/dist/checksums.txt", 503, "", "text/plain");
  EXPECT_EQ(fetch_remote_checksum(base(), "a", kLinux).error().message(),
            "fetching checksums.txt: HTTP 503 Service Unavailable");

  // Port 1 on the loopback address refuses connections.
  auto refused = fetch_remote_checksum("http://127.0.0.1:1/dist", "a", kLinux);
  ASSERT_FALSE(refused);
  // rfind with position 0 asks whether the message starts with this text. What follows is the
  // transport's own wording and is left open.
  EXPECT_EQ(
      refused.error().message().rfind("fetching checksums.txt: Get \"http://127.0.0.1:1/dist/checksums.txt\": ", 0), 0u)
      << refused.error().message();
}

class DownloadTest : public ::testing::Test {
 protected:
  test::FakeHttpServer server;
  test::TempDir dir;
  std::string exe() const { return dir / "tandaru"; }
  std::string url() const { return server.url() + "/dist/asset"; }
  // The old build is there before each download, so the tests can tell that downloading alone
  // leaves it untouched.
  void SetUp() override { test::write_file(exe(), "old build"); }
};

TEST_F(DownloadTest, WritesAVerifiedExecutableBesideTheBinary) {
  std::string content(300000, 'n');
  server.answer("GET", "/dist/asset", 200, content, "application/octet-stream");
  auto got = download_verified(url(), sha256_hex(content), exe());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(test::read_file(*got), content);
  // The file must be executable already, because the swap only renames it into place.
  EXPECT_EQ(test::file_mode(*got), 0755);
  // Being in the executable's own folder keeps the file on the same file system, which rename
  // requires.
  EXPECT_EQ(got->rfind(dir / ".tandaru-update-", 0), 0u) << *got;
  // Two entries: the old executable and the verified download.
  EXPECT_EQ(folder_entries(dir.path()).size(), 2u);
}

TEST_F(DownloadTest, FailuresLeaveNoTemporaryFile) {
  const std::string content = "new build";
  const std::string other = sha256_hex("something else");
  struct Case {
    const char* what;
    std::function<void(httplib::Response&)> answer;
    std::string expected_digest;
    // Only the start is compared, since the message for a broken-off transfer ends in the
    // transport's own text.
    std::string message_prefix;
  };
  const Case cases[] = {
      {"digest differs", [&](httplib::Response& r) { r.set_content(content, "application/octet-stream"); }, other,
       "checksum mismatch for " + url() + " (expected " + other + ", got " + sha256_hex(content) + ") - aborting"},
      {"not found",
       [](httplib::Response& r) {
         r.status = 404;
         r.set_content("missing", "text/plain");
       },
       sha256_hex(content), "downloading " + url() + ": HTTP 404 Not Found"},
      {"broken off",
       [](httplib::Response& r) {
         // The response announces 100000 bytes, but the provider gives up after 7, so the body
         // ends early. That must count as a failed transfer and not reach the digest comparison.
         r.set_content_provider(100000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
           sink.write("partial", 7);
           return false;
         });
       },
       sha256_hex(content), "downloading " + url() + ": Get \"" + url() + "\": "},
  };
  for (const auto& c : cases) {
    // Each pass registers its handler anew before the request, so the handler's reference is to
    // the case being tested.
    server.on("GET", "/dist/asset", [&c](const httplib::Request&, httplib::Response& res) { c.answer(res); });
    auto got = download_verified(url(), c.expected_digest, exe());
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message().rfind(c.message_prefix, 0), 0u) << c.what << ": " << got.error().message();
    // The listing must be exactly the old executable, whether the failure came before, during or
    // after the transfer.
    EXPECT_EQ(folder_entries(dir.path()), std::set<std::string>{"tandaru"}) << c.what;
    EXPECT_EQ(test::read_file(exe()), "old build");
  }
}

// Zero bytes are a valid download as long as the digest matches: the result is an existing, empty
// file and not an error.
TEST_F(DownloadTest, AnEmptyBuildStillGetsAFile) {
  server.answer("GET", "/dist/asset", 200, "", "application/octet-stream");
  auto got = download_verified(url(), sha256_hex(""), exe());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(test::read_file(*got), "");
}

// Neither file is created by the fixture, so each test decides which of the two exists and thereby
// which rename can succeed.
class ReplaceTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string exe() const { return dir / "tandaru"; }
  std::string fresh() const { return dir / ".tandaru-update-abc"; }
};

TEST_F(ReplaceTest, SwapsTheNewFileInAndDropsTheOldOne) {
  test::write_file(exe(), "old");
  test::write_file(fresh(), "new");
  // An .old file left from an earlier swap must neither block this one nor remain after it.
  test::write_file(exe() + ".old", "leftover");
  ASSERT_TRUE(replace_binary(exe(), fresh()));
  EXPECT_EQ(test::read_file(exe()), "new");
  EXPECT_EQ(folder_entries(dir.path()), std::set<std::string>{"tandaru"});
}

TEST_F(ReplaceTest, TheExecutableNameNeverGoesMissing) {
  test::write_file(exe(), "build 0");
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  // The watcher polls the name during 300 swaps. Moving the old file aside before the new one
  // arrives would leave a moment without the name, which access could catch.
  std::thread watcher([&] {
    while (!done) {
      if (::access(exe().c_str(), F_OK) != 0) ++missing;
    }
  });
  for (int i = 1; i <= 300; ++i) {
    test::write_file(fresh(), "build " + std::to_string(i));
    ASSERT_TRUE(replace_binary(exe(), fresh()));
  }
  // The flag has to be set before the join, or the watcher would loop forever.
  done = true;
  watcher.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(test::read_file(exe()), "build 300");
  EXPECT_EQ(folder_entries(dir.path()), std::set<std::string>{"tandaru"});
}

TEST_F(ReplaceTest, RestoresTheOldExecutableWhenTheSecondRenameFails) {
  test::write_file(exe(), "old");
  auto st = replace_binary(exe(), fresh());  // the new file does not exist
  ASSERT_FALSE(st);
  // The message names the step that failed, here the move of the new file onto the executable's
  // name.
  EXPECT_EQ(st.error().message(), "rename " + fresh() + " " + exe() + ": No such file or directory");
  EXPECT_EQ(test::read_file(exe()), "old");
  EXPECT_EQ(folder_entries(dir.path()), std::set<std::string>{"tandaru"});
}

// The error names the move to .old, and the new file stays under its temporary name.
TEST_F(ReplaceTest, AFailedFirstRenameChangesNothing) {
  test::write_file(fresh(), "new");
  auto st = replace_binary(exe(), fresh());  // no executable to move aside
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rename " + exe() + " " + exe() + ".old: No such file or directory");
  EXPECT_EQ(folder_entries(dir.path()), std::set<std::string>{".tandaru-update-abc"});
}

// The swap Windows uses, where a running executable's name can be renamed
// but not replaced.
TEST_F(ReplaceTest, RenamesAloneSwapRestoreAndDropTheOldFile) {
  test::write_file(exe(), "old");
  test::write_file(fresh(), "new");
  test::write_file(exe() + ".old", "leftover");
  ASSERT_TRUE(replace_by_renames(exe(), fresh()));
  EXPECT_EQ(test::read_file(exe()), "new");
  EXPECT_EQ(folder_entries(dir.path()), std::set<std::string>{"tandaru"});

  // This call starts from the result of the first, so "new" is now the executable that is moved
  // aside and must be put back.
  auto st = replace_by_renames(exe(), fresh());  // the new file is gone now
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rename " + fresh() + " " + exe() + ": No such file or directory");
  EXPECT_EQ(test::read_file(exe()), "new");
  EXPECT_EQ(folder_entries(dir.path()), std::set<std::string>{"tandaru"});
}

TEST(RunUpdate, ShowsAnUnknownVersionAndReportsAnUnreadableExecutable) {
  test::FakeHttpServer server;
  test::TempDir dir;
  // The list has a valid entry for the platform, so the lookup has no reason to fail and the error
  // comes from the missing executable.
  server.answer("GET", "/dist/checksums.txt", 200, std::string(64, 'a') + "  tandaru-linux-amd64\n", "text/plain");
  UpdateOptions options;
  options.base_url = server.url() + "/dist";
  options.platform = kLinux;
  options.exe_path = dir / "gone";  // no such file
  std::ostringstream out;
  auto st = run_update(options, out);
  // The output is compared whole: the failure is returned in the status and not printed to the
  // stream.
  EXPECT_EQ(out.str(), "🔄 Checking for updates...\n📋 Current version: unknown\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "reading " + options.exe_path + ": open " + options.exe_path + ": No such file or directory");
}

}  // namespace
}  // namespace tandaru::selfupdate
