/*
 * Runs the real release download against a local HTTP server and checks what it leaves in the
 * working folder. A run reads checksums.txt, compares the listed digest with .code.sha256, and
 * when they differ fetches code.zip, verifies it and either fills a fresh folder or refreshes an
 * existing installation. Site publishes a release, and DownloadFixture gives a session on a folder
 * that several runs can share. The digest file is the state that links the runs: it may change
 * only after a complete refresh, or a later run would skip what is missing.
 */
#include "installer/workdir/code_download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/zip.hpp"
#include "installer/modes/full_install.hpp"
#include "support/compose_check.hpp"
#include "support/fake_http_server.hpp"
#include "unit/installer/fixture.hpp"

namespace tandaru::installer {
namespace {

using namespace std::chrono_literals;
using test::expect_compose_valid;
using testing::InstallerFixture;
namespace sfs = std::filesystem;

constexpr const char* kCodePath = "/brisel-cli/template/code";
constexpr std::time_t kFixedTime = 1736240702;  // 2025-01-07 09:05:02 UTC

// A failed write is recorded as a test failure and yields an empty string instead of stopping the
// test.
std::string archive(const std::vector<zip::EntrySpec>& entries) {
  auto bytes = zip::write_archive(entries);
  EXPECT_TRUE(bytes);
  return bytes.value_or("");
}

zip::EntrySpec file(std::string name, std::string data) {
  zip::EntrySpec e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}

// Lists files by their path below dir, sorted; folders are left out, so an empty one goes
// unnoticed, and a missing dir gives an empty list.
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  if (!sfs::exists(dir)) return out;
  for (const auto& e : sfs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(sfs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The distribution site: checksums.txt and code.zip under the code folder.
struct Site {
  test::FakeHttpServer server;
  std::string checksums;
  std::string zip;
  // The handlers read checksums and zip at the time of the request, so a test can change either
  // one after construction. They hold a pointer to this object, which therefore has to stay where
  // it was built.
  Site() {
    server.on("GET", std::string(kCodePath) + "/checksums.txt",
              [this](const httplib::Request&, httplib::Response& res) { res.set_content(checksums, "text/plain"); });
    server.on("GET", std::string(kCodePath) + "/code.zip",
              [this](const httplib::Request&, httplib::Response& res) { res.set_content(zip, "application/zip"); });
  }
  // The archive is built first because its digest goes into the list. The entry for other.zip
  // comes ahead of it, so a reader that takes the first line without checking the name fails.
  void publish(const std::vector<zip::EntrySpec>& entries) {
    zip = archive(entries);
    checksums = "0000  other.zip\n" + sha256_hex(zip) + "  code.zip\n";
  }
  std::string base() const { return server.url() + kCodePath; }
  // Counts requests for the published path alone; a download redirected elsewhere adds nothing for
  // its second address.
  int zip_requests() const {
    int n = 0;
    for (const auto& r : server.requests()) n += r.path == std::string(kCodePath) + "/code.zip";
    return n;
  }
};

// A session over the real download operations, pointed at the site.
struct DownloadFixture {
  Site site;
  test::TempDir tmp;
  std::unique_ptr<InstallerFixture> f;
  DownloadFixture() { fresh_session(); }
  // A new run over the same working folder.
  void fresh_session() {
    // The folder is read before the old fixture is put away. On the first call there is none, and
    // the new fixture's own folder is used.
    std::string dir = f ? f->s().workdir() : "";
    auto next = std::make_unique<InstallerFixture>();
    if (!dir.empty()) next->s().options.dir = dir;
    if (f) earlier.push_back(std::move(f));
    f = std::move(next);
    // The setting ends in a slash and kCodePath starts with one; the addresses expected in the
    // output have a single slash, so the download must join the two cleanly.
    f->ctx.settings = Settings(Env(), {{"dist_url", site.server.url() + "/"}}, {});
    // Temporary files go to a folder of the test's own, which lets the tests prove that success
    // and failure both leave it empty.
    f->ctx.env.set("TMPDIR", tmp.path());
    f->s().dir_given = true;
    // 100 GiB, so the disk space check never gets in the way. The shift needs the 64-bit type, as
    // the value does not fit in an int.
    f->s().seams.free_disk_space = [](const std::string&) -> Result<uint64_t> { return uint64_t{100} << 30; };
    f->s().seams.wall_now = [] { return std::chrono::system_clock::from_time_t(kFixedTime); };
    // Puts the real download in place of the fixture's recorded operation.
    f->s().ops.download_source_code = download_source_code;
  }
  Session& s() { return f->s(); }
  std::string out() const { return f->out.str(); }
  std::string dir() { return s().workdir(); }
  std::vector<std::unique_ptr<InstallerFixture>> earlier;  // the first run owns the folder
};

// Backup names are compared with the UTC reading of kFixedTime.
struct UtcZone {
  UtcZone() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// Six files and one folder entry; the folder does not count in "Extracted 6 file(s)". The order
// matters to a later test, which replaces the README.md entry by its index, 4.
const std::vector<zip::EntrySpec> kRelease1 = {
    file(".env.example", "A=1\n"),
    file("docker-compose.yml", "name: td\nservices:\n  app:\n    image: a\n    extra_hosts:\n      - x:host-gateway\n"),
    file("config/public.sql", "v1"),
    file("migrations/public/2025.01.1.1/up.sql", "m1"),
    file("README.md", "readme 1"),
    file("nginx/nginx.conf", "conf 1"),
    [] {
      zip::EntrySpec d;
      d.name = "scripts/";
      d.directory = true;
      return d;
    }(),
};

TEST(ReleaseCode, FreshDownloadThenUpToDateThenRefresh) {
  UtcZone utc;
  DownloadFixture d;
  d.site.publish(kRelease1);
  const std::string digest1 = sha256_hex(d.site.zip);
  ASSERT_TRUE(download_source_code(d.s())) << d.out();
  EXPECT_EQ(d.out(), "Downloading " + d.site.base() + "/code.zip...\nChecksum verified.\nExtracted 6 file(s) to " +
                         d.dir() + ".\n");
  EXPECT_EQ(tree(d.dir()), (std::vector<std::string>{".code.sha256", ".env.example", "README.md", "config/public.sql",
                                                     "docker-compose.yml", "migrations/public/2025.01.1.1/up.sql",
                                                     "nginx/nginx.conf"}));
  // The digest file holds the digest of the archive as published, followed by a line break; later
  // runs compare it with the site's list.
  EXPECT_EQ(test::read_file(d.dir() + "/.code.sha256"), digest1 + "\n");
  EXPECT_EQ(test::file_mode(d.dir() + "/.code.sha256"), 0644);
  EXPECT_TRUE(sfs::is_empty(d.tmp.path()));

  // Same digest (any case, blanks around it): nothing is downloaded.
  test::write_file(
      d.dir() + "/.code.sha256", "  \t" + [&] {
        std::string up = digest1;
        for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return up;
      }() + "\r\n");
  d.fresh_session();
  ASSERT_TRUE(download_source_code(d.s())) << d.out();
  EXPECT_EQ(d.out(), "Checking " + d.site.base() +
                         "/checksums.txt for code updates...\nCode is already up to date - nothing to refresh.\n");
  // The one request is the first run's; the second run needed nothing but checksums.txt.
  EXPECT_EQ(d.site.zip_requests(), 1);

  // A new release; the domain update had removed the compose file's extra_hosts.
  test::write_file(d.dir() + "/docker-compose.yml", "name: td\nservices:\n  app:\n    image: a\n");
  // A .git folder in an existing installation is expected to be gone after the refresh.
  sfs::create_directories(d.dir() + "/.git/objects");
  // The five updated files are the two .sql files directly in config, scripts/setup.sh,
  // template/Dockerfile and .env.example. README.md and config/sub/x.sql lie outside the update
  // scope, and the compose and nginx files are handled and reported on their own.
  d.site.publish({
      file("README.md", "readme 2"),
      file("config/public.sql", "v2"),
      file("config/Extra.SQL", "extra"),
      file("config/sub/x.sql", "nested"),
      file("scripts/setup.sh", "echo"),
      file("template/Dockerfile", "FROM x"),
      file("docker-compose.yml",
           "name: td\nservices:\n  app:\n    image: b\n    extra_hosts:\n      - x:host-gateway\n"),
      file("nginx/nginx.conf", "conf 2"),
      file("nginx/default.conf.docker", "default"),
      file(".env.example", "A=1\nNEW_KEY=2\n"),
  });
  d.fresh_session();
  ASSERT_TRUE(download_source_code(d.s())) << d.out();
  const std::string stamp = ".backup-20250107-090502";
  // The names after "Updated 5 file(s)" describe the whole scope, not this release: migrations/ is
  // listed although the second archive has no such entry.
  EXPECT_EQ(d.out(), "Checking " + d.site.base() + "/checksums.txt for code updates...\nDownloading " + d.site.base() +
                         "/code.zip...\nChecksum verified.\n"
                         "Updated 5 file(s): config/*.sql, config/services.local.json, migrations/, scripts/, "
                         "template/Dockerfile, .env.example.\n"
                         "docker-compose.yml replaced with the released version - the previous one is "
                         "docker-compose.yml" +
                         stamp +
                         ".\n"
                         "nginx/nginx.conf replaced with the released version - the previous one is nginx.conf" +
                         stamp + ".\nWrote nginx/default.conf.docker from the release.\n");
  EXPECT_EQ(test::read_file(d.dir() + "/README.md"), "readme 1");
  EXPECT_FALSE(sfs::exists(d.dir() + "/config/sub"));
  EXPECT_FALSE(sfs::exists(d.dir() + "/.git"));
  EXPECT_EQ(test::read_file(d.dir() + "/config/Extra.SQL"), "extra");
  // The image is the new one, but the released extra_hosts block is taken out because the local
  // file had none.
  EXPECT_EQ(test::read_file(d.dir() + "/docker-compose.yml"), "name: td\nservices:\n  app:\n    image: b\n");
  EXPECT_EQ(test::read_file(d.dir() + "/docker-compose.yml" + stamp), "name: td\nservices:\n  app:\n    image: a\n");
  EXPECT_EQ(test::read_file(d.dir() + "/nginx/nginx.conf" + stamp), "conf 1");
  EXPECT_EQ(test::read_file(d.dir() + "/.code.sha256"), sha256_hex(d.site.zip) + "\n");
  EXPECT_TRUE(sfs::is_empty(d.tmp.path()));
}

TEST(ReleaseCode, ComposeRefreshKeepsTheExtraHostsChoice) {
  UtcZone utc;
  const std::string with = "services:\n  a:\n    image: x\n    extra_hosts:\n      - h:host-gateway\n";
  const std::string without = "services:\n  a:\n    image: x\n";
  // The release is first brought into line with the local file: if that has no extra_hosts blocks,
  // they are removed from the released text. Comparing comes after that, so the first row counts
  // as equal and gets no backup. Without a local file there is no choice to respect, and the
  // released text is written with its blocks.
  struct Case {
    const char* name;
    std::optional<std::string> local;
    std::string want;
    bool backup;
    std::string message;
  } cases[] = {
      {"local without blocks, same otherwise", without, without, false,
       "docker-compose.yml already matches the release - kept as it is.\n"},
      {"local with blocks, outdated", with + "  b: {}\n", with, true,
       "docker-compose.yml replaced with the released version - the previous one is "
       "docker-compose.yml.backup-20250107-090502.\n"},
      {"local without blocks, outdated", "services:\n  a:\n    image: old\n", without, true,
       "docker-compose.yml replaced with the released version - the previous one is "
       "docker-compose.yml.backup-20250107-090502.\n"},
      {"no local file", std::nullopt, with, false, "Wrote docker-compose.yml from the release.\n"},
  };
  for (const auto& c : cases) {
    DownloadFixture d;
    const std::string zip_path = d.dir() + "/code.zip";
    test::write_file(zip_path, archive({file("docker-compose.yml", with)}));
    if (c.local) test::write_file(d.dir() + "/docker-compose.yml", *c.local);
    EXPECT_TRUE(refresh_compose(d.s(), zip_path)) << c.name;
    EXPECT_EQ(d.out(), c.message) << c.name;
    EXPECT_EQ(test::read_file(d.dir() + "/docker-compose.yml"), c.want) << c.name;
    EXPECT_EQ(sfs::exists(d.dir() + "/docker-compose.yml.backup-20250107-090502"), c.backup) << c.name;
  }

  // An archive without the stack files is no error: both refreshes succeed and leave the folder as
  // it is.
  DownloadFixture d;
  test::write_file(d.dir() + "/code.zip", archive({file("other", "x")}));
  EXPECT_TRUE(refresh_compose(d.s(), d.dir() + "/code.zip"));
  EXPECT_TRUE(refresh_nginx_files(d.s(), d.dir() + "/code.zip"));
  EXPECT_EQ(d.out(),
            "code.zip ships no docker-compose.yml - the stack definition stays as it is.\n"
            "code.zip ships no nginx/nginx.conf - kept as it is.\n"
            "code.zip ships no nginx/default.conf.docker - kept as it is.\n");
}

TEST(ReleaseCode, RefreshedComposeFilesPassComposeConfig) {
  // The first block sits between other keys of a service and the second ends the file, with quoted
  // and plain entries. Cutting too much or too little at either place would leave a file that
  // compose may reject.
  const std::string released =
      "name: td\nservices:\n  app:\n    image: busybox\n    extra_hosts:\n      - \"a.test:127.0.0.1\"\n"
      "      - b.test:127.0.0.1\n    ports:\n      - \"8100:80\"\n  web:\n    image: busybox\n    extra_hosts:\n"
      "      - c.test:127.0.0.1\n";
  for (bool local_has_blocks : {false, true}) {
    DownloadFixture d;
    test::write_file(d.dir() + "/code.zip", archive({file("docker-compose.yml", released)}));
    test::write_file(d.dir() + "/docker-compose.yml",
                     local_has_blocks ? "services:\n  a:\n    extra_hosts:\n      - x:1.1.1.1\n" : "services: {}\n");
    EXPECT_TRUE(refresh_compose(d.s(), d.dir() + "/code.zip"));
    const std::string refreshed = test::read_file(d.dir() + "/docker-compose.yml");
    EXPECT_EQ(refreshed.find("extra_hosts") != std::string::npos, local_has_blocks);
    expect_compose_valid(d.dir() + "/docker-compose.yml");
  }
}

TEST(ReleaseCode, AFailedStackRefreshKeepsTheOldDigestForARetry) {
  DownloadFixture d;
  d.site.publish(kRelease1);
  ASSERT_TRUE(download_source_code(d.s()));
  const std::string old_digest = test::read_file(d.dir() + "/.code.sha256");
  // A folder where the file should be: the refresh cannot install it.
  sfs::remove(d.dir() + "/nginx/nginx.conf");
  sfs::create_directories(d.dir() + "/nginx/nginx.conf");
  // README.md is not refreshed in an existing installation; it changes here just to give the
  // archive a new digest.
  auto release2 = kRelease1;
  release2[4] = file("README.md", "changed");
  d.site.publish(release2);
  d.fresh_session();
  ASSERT_TRUE(download_source_code(d.s())) << d.out();
  // The run itself still succeeds; the failed file shows in the output and in the digest, which
  // stays old.
  EXPECT_NE(d.out().find("Could not write nginx/nginx.conf: "), std::string::npos) << d.out();
  EXPECT_EQ(test::read_file(d.dir() + "/.code.sha256"), old_digest);
  sfs::remove(d.dir() + "/nginx/nginx.conf");
  d.fresh_session();
  ASSERT_TRUE(download_source_code(d.s())) << d.out();
  EXPECT_EQ(test::read_file(d.dir() + "/.code.sha256"), sha256_hex(d.site.zip) + "\n");
  // First install, failed refresh and retry each fetched the archive. Had the failed run stored
  // the new digest, the third would have found nothing to do and left nginx.conf missing.
  EXPECT_EQ(d.site.zip_requests(), 3);
}

TEST(ReleaseCode, MismatchLeavesTheFolderAndTempUntouched) {
  DownloadFixture d;
  d.site.publish(kRelease1);
  const std::string real = sha256_hex(d.site.zip);
  // Has the length and the digits of a real digest, so it passes as an entry and fails at the
  // comparison with the archive.
  const std::string listed(64, 'a');
  d.site.checksums = listed + "  code.zip\n";
  auto steps = setup_steps(d.s());
  // Going through the plan's second step, at index 1, shows the full message a user gets, with the
  // step's name and the hint to run again.
  Status st = run_step(d.s(), 2, 6, steps[1]);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "step 2 (Download release-tandaru-local) failed: downloading code.zip: checksum mismatch: expected " +
                listed + ", got " + real +
                "\nThis command is idempotent \u2014 run it again once the problem is fixed");
  // The archive is verified before anything is written, so not even a marker file is left.
  EXPECT_TRUE(sfs::is_empty(d.dir()));
  EXPECT_TRUE(sfs::is_empty(d.tmp.path()));
}

TEST(ReleaseCode, SiteFailures) {
  struct Case {
    const char* name;
    std::function<void(Site&)> setup;
    std::string want_prefix;
  } cases[] = {
      {"checksums 404", [](Site& s) { s.server.answer("GET", ".*/checksums.txt", 404, "no"); },
       "fetching checksums.txt: HTTP 404 Not Found"},
      {"no entry", [](Site& s) { s.checksums = "abc  code.zip extra\nabc  other.zip\n"; },
       "checksums.txt has no entry for code.zip"},
      {"code.zip 404", [](Site& s) { s.server.answer("GET", ".*/code.zip", 404, "no"); },
       "downloading code.zip: HTTP 404 Not Found"},
      {"time-out",
       [](Site& s) {
         s.server.on("GET", ".*/code.zip", [](const httplib::Request&, httplib::Response& res) {
           std::this_thread::sleep_for(1500ms);
           res.set_content("late", "application/zip");
         });
       },
       "downloading code.zip: "},
  };
  for (const auto& c : cases) {
    DownloadFixture d;
    d.site.publish(kRelease1);
    // Runs after publish, so a row can override a working site; the server rows count on the newer
    // handler taking over from the one Site registered.
    c.setup(d.site);
    // Far below the 1500 ms the slow handler sleeps, so that row runs into the limit; the other
    // rows answer at once.
    d.s().seams.http_time_limit = 300ms;
    Status st = download_source_code(d.s());
    ASSERT_FALSE(st) << c.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The time-out row leaves the rest of its message open.
    EXPECT_EQ(st.error().message().rfind(c.want_prefix, 0), 0u) << c.name << ": " << st.error().message();
    EXPECT_TRUE(sfs::is_empty(d.dir())) << c.name;
    EXPECT_TRUE(sfs::is_empty(d.tmp.path())) << c.name;
  }

  // A redirect is followed; an upper-case digest on a later line is taken.
  DownloadFixture d;
  d.site.publish(kRelease1);
  std::string upper = sha256_hex(d.site.zip);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The first line has three fields and must be passed over without ending the search. The second
  // separates its fields with one blank, where publish writes two.
  d.site.checksums = "abc code.zip third\n" + upper + " code.zip\n";
  std::string zip = d.site.zip;
  d.site.server.on("GET", ".*/code.zip",
                   [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/mirror/code.zip"); });
  d.site.server.answer("GET", "/mirror/code.zip", 200, zip, "application/zip");
  ASSERT_TRUE(download_source_code(d.s())) << d.out();
  // The stored digest is in the form sha256_hex gives, not in the upper case of the list.
  EXPECT_EQ(test::read_file(d.dir() + "/.code.sha256"), sha256_hex(zip) + "\n");
}

TEST(ReleaseCode, UnsafeNamesStopTheExtraction) {
  // Refused are a parent step, an absolute path, two dots anywhere, even inside a plain name, and
  // a backslash. A single such name fails the whole download.
  for (const char* bad : {"a/../b", "/etc/x", "notes..txt", "a\\b"}) {
    DownloadFixture d;
    // The template stands second in the archive, ahead of the bad name, yet must be missing
    // afterwards, since extraction holds it back to the end. later.txt shows that nothing
    // following the bad name is written.
    d.site.publish({file("ok.txt", "1"), file(".env.example", "A=1\n"), file(bad, "x"), file("later.txt", "2")});
    Status st = download_source_code(d.s());
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "unsafe path " + text::quote(bad) + " in code.zip");
    // The template comes last, so the folder is no installation yet; the
    // marker lets the next run take it up again.
    EXPECT_EQ(tree(d.dir()), (std::vector<std::string>{".tandaru-download-incomplete", "ok.txt"})) << bad;
    EXPECT_TRUE(sfs::is_empty(d.tmp.path()));
  }

  DownloadFixture d;
  d.site.publish({file("ok.txt", "1"), file("bad/../x", "x")});
  EXPECT_FALSE(download_source_code(d.s()));
  zip::EntrySpec link = file("link", "/etc/passwd");
  // 0120777 is the Unix mode of a symbolic link, whose data is its target. Extraction must ignore
  // the link type and write that text as a regular file.
  link.unix_mode = 0120777;
  d.site.publish({file("ok.txt", "1"), link, file(".env.example", "A=1\n")});
  // Takes up the folder the failed run left behind: the marker allows a full extraction there and
  // is gone once it succeeds.
  d.fresh_session();
  ASSERT_TRUE(download_source_code(d.s())) << d.out();
  EXPECT_EQ(tree(d.dir()), (std::vector<std::string>{".code.sha256", ".env.example", "link", "ok.txt"}));
  EXPECT_FALSE(sfs::is_symlink(d.dir() + "/link"));
  EXPECT_EQ(test::read_file(d.dir() + "/link"), "/etc/passwd");
}

TEST(ReleaseCode, UpdateScope) {
  // Folders such as migrations/ and scripts/ match by prefix and template/Dockerfile by its full
  // name. In config, .sql files count in any letter case but must lie directly in the folder. The
  // compose and nginx files are out because they have their own refresh with a backup.
  struct Case {
    const char* name;
    bool in;
  } cases[] = {
      {".env.example", true},        {"config/services.local.json", true},
      {"template/Dockerfile", true}, {"migrations/x/y.sql", true},
      {"scripts/a.sh", true},        {"config/public.sql", true},
      {"config/Extra.SQL", true},    {"config/sub/x.sql", false},
      {"config/x.sql.bak", false},   {"docker-compose.yml", false},
      {"nginx/nginx.conf", false},   {"README.md", false},
      {"template/other", false},     {"xconfig/a.sql", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update_scope(c.name), c.in) << c.name;
}

TEST(ReleaseCode, ForceRemoveAllFollowsNoLink) {
  test::TempDir dir;
  test::TempDir outside;
  test::write_file(outside / "secret", "s");
  ::chmod((outside / "secret").c_str(), 0600);
  ::chmod(outside.path().c_str(), 0750);
  const std::string git = dir / ".git";
  // Removing an entry needs write permission on its folder, so a tree with a 0555 folder, as set
  // below, cannot simply be deleted by an ordinary user; permissions have to be opened first.
  sfs::create_directories(git + "/objects/ab");
  test::write_file(git + "/objects/ab/cd", "obj");
  ::chmod((git + "/objects/ab/cd").c_str(), 0444);
  ::chmod((git + "/objects/ab").c_str(), 0555);
  // Changing a mode through a link would alter its target. The links lead to a file and a folder
  // outside the tree, whose modes and content must come through unchanged.
  ASSERT_EQ(::symlink((outside / "secret").c_str(), (git + "/link-file").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (git + "/link-dir").c_str()), 0);
  ASSERT_TRUE(force_remove_all(git));
  EXPECT_FALSE(sfs::exists(git));
  EXPECT_EQ(test::file_mode(outside / "secret"), 0600);
  EXPECT_EQ(test::file_mode(outside.path()), 0750);
  EXPECT_EQ(test::read_file(outside / "secret"), "s");
  EXPECT_TRUE(force_remove_all(git));  // already gone
}

TEST(ReleaseCode, ZipEntry) {
  test::TempDir dir;
  test::write_file(dir / "a.zip", archive({file("x/empty", ""), file("x/y", "yes")}));
  // Falling back to nullopt turns an error into "absent", so a failed read shows as a mismatch
  // here.
  EXPECT_EQ(zip_entry(dir / "a.zip", "x/y").value_or(std::nullopt), std::optional<std::string>("yes"));
  EXPECT_EQ(zip_entry(dir / "a.zip", "x/empty").value_or(std::nullopt), std::optional<std::string>(""));
  // Names match by exact letter case. An absent entry is a successful result with no value, which
  // differs from an empty file, and a missing archive is an error.
  auto absent = zip_entry(dir / "a.zip", "X/Y");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_FALSE(zip_entry(dir / "missing.zip", "x/y"));
}

}  // namespace
}  // namespace tandaru::installer
