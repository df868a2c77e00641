/*
 * Drives AddonManager through the steps that create a new addon: checking the target folder,
 * downloading the template from a fake HTTP server, and unpacking it. The steps are tested one by
 * one first, with archives built in memory, and then together through init_addon. Each test gets a
 * fresh temporary directory and server from the fixture, and the manager finds the server through
 * the dist_url setting. The last test fixes what remains on disk after a failure, which depends on
 * whether the download or the unpacking failed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "addon/addon_manager.hpp"
#include "base/zip.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace tandaru::addon {
namespace {

using test::TempDir;

// A mode holds the Unix type bits as well as the permissions: 0100640 is a regular file with 0640.
// Without a mode the entry carries no attributes.
zip::EntrySpec file(std::string name, std::string data, std::optional<uint32_t> mode = std::nullopt) {
  return {std::move(name), "", std::move(data), false, mode};
}
// 040755 is the directory type plus 0755. Callers write the trailing slash into the name
// themselves.
zip::EntrySpec folder(std::string name) { return {std::move(name), "", "", true, 040755}; }

std::string archive_of(const std::vector<zip::EntrySpec>& entries) {
  auto a = zip::write_archive(entries);
  EXPECT_TRUE(a) << a.error().message();
  return a ? *a : std::string();
}

// Every file below `root`, relative, with its content.
std::map<std::string, std::string> tree(const std::string& root) {
  // Folders are left out of the map, so a test that cares about an empty folder has to check for
  // it separately.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[std::filesystem::relative(e.path(), root).string()] = test::read_file(e.path());
  }
  return out;
}

class Scaffold : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, and that order matters here: settings
  // reads dist.url(), manager takes settings, out and in, and target is built from dir.
  TempDir dir;
  test::FakeHttpServer dist;
  Settings settings{Env(), {{"dist_url", dist.url()}}, {}};
  std::ostringstream out;
  std::istringstream in;
  AddonManager manager{nullptr, settings, out, in};
  std::string target = dir / "target";
};

TEST_F(Scaffold, ValidateInitPath) {
  std::string nested = dir / "a/b/c";
  EXPECT_TRUE(manager.validate_init_path(nested));
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_TRUE(manager.validate_init_path(nested));  // exists and empty

  test::write_file(dir / "plain", "x");
  auto st = manager.validate_init_path(dir / "plain");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "path exists but is not a directory");
  // The parent is a plain file, so stat fails with "Not a directory" instead of "No such file or
  // directory". Only a missing path may lead to creating folders.
  st = manager.validate_init_path(dir / "plain/sub");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to check path: stat " + (dir / "plain/sub") + ": Not a directory");

  // A hidden, zero-length file is enough to make the folder count as not empty.
  test::write_file(nested + "/.hidden", "");
  st = manager.validate_init_path(nested);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "directory is not empty - please use an empty directory");
}

TEST_F(Scaffold, DownloadChecksTypeSignatureAndStatus) {
  const std::string zip_bytes = archive_of({file("index.json", "{}")});
  const std::string url = dist.url() + "/brisel-cli/template/addons/main.zip";
  struct Case {
    const char* label;
    int status;
    std::string content_type;
    std::string body;
    std::string error;  // "" = the body comes back
  };
  // A good status is followed by two checks, first the content type without its parameters, then
  // the leading bytes. "PK\x03" is one byte short of the four-byte signature. For a failed status,
  // a lower-case doctype page gives the "not found" hint, and other bodies are quoted in the error
  // as they came.
  const Case cases[] = {
      {"zip", 200, "application/zip", zip_bytes, ""},
      {"octet-stream with parameters", 200, "application/octet-stream; charset=binary", zip_bytes, ""},
      {"zip type with parameters", 200, "application/zip; x=1", zip_bytes, ""},
      {"x-zip-compressed is refused", 200, "application/x-zip-compressed", zip_bytes,
       "expected zip file but got content-type: application/x-zip-compressed. Please ensure the addon template is "
       "a valid zip file"},
      {"html with zip type", 200, "application/zip", "<html>nope</html>", "downloaded file is not a valid zip archive"},
      {"three bytes", 200, "application/zip", "PK\x03", "downloaded file is not a valid zip archive"},
      {"not found page", 404, "text/html", "<!doctype html><p>404</p>",
       "template archive not found at " + url + ". Please ensure the addon template zip file is uploaded to MinIO"},
      {"forbidden xml", 403, "application/xml", "<Error><Code>AccessDenied</Code></Error>",
       "download failed (status 403): <Error><Code>AccessDenied</Code></Error>"},
      {"upper-case doctype is no match", 404, "text/html", "<!DOCTYPE html>",
       "download failed (status 404): <!DOCTYPE html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The same route is registered again in each round, so the newest answer has to replace the
    // one before.
    dist.answer("GET", "/brisel-cli/template/addons/main.zip", c.status, c.body, c.content_type);
    auto body = manager.download_template_archive();
    if (c.error.empty()) {
      ASSERT_TRUE(body) << body.error().message();
      EXPECT_EQ(*body, c.body);
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().message(), c.error);
    }
  }
  auto requests = dist.requests();
  ASSERT_FALSE(requests.empty());
  // The template is fetched without credentials.
  EXPECT_EQ(requests[0].header("Authorization"), "");
}

TEST_F(Scaffold, SingleTopFolderIsDropped) {
  std::string a = archive_of({folder("skeleton/"), file("skeleton/index.json", "{}"),
                              file("skeleton/actions/a.js", "a", 0100640), folder("skeleton/views/")});
  // The shared "skeleton/" prefix is removed from the entries, so skeleton/actions/a.js lands at
  // actions/a.js. The entry for skeleton/ itself creates nothing of that name.
  ASSERT_TRUE(manager.extract_archive(a, target, nullptr));
  EXPECT_EQ(tree(target), (std::map<std::string, std::string>{{"index.json", "{}"}, {"actions/a.js", "a"}}));
  EXPECT_TRUE(std::filesystem::is_directory(target + "/views"));
  // The file type bits are dropped from 0100640, and a usual umask of 022 takes nothing from 0640.
  EXPECT_EQ(test::file_mode(target + "/actions/a.js"), 0640);
}

TEST_F(Scaffold, SeveralTopNamesAreKept) {
  // With three different top names there is no common folder to drop, so views/ keeps its place.
  std::string a = archive_of({file("index.json", "{}"), file("README.md", "r"), file("views/v.js", "v")});
  ASSERT_TRUE(manager.extract_archive(a, target, nullptr));
  EXPECT_EQ(tree(target),
            (std::map<std::string, std::string>{{"index.json", "{}"}, {"README.md", "r"}, {"views/v.js", "v"}}));
}

TEST_F(Scaffold, ALoneTopLevelFileIsNotTakenForAFolder) {
  // There is a single top name here as well, but dropping it would leave the file with no name at
  // all.
  std::string a = archive_of({file("index.json", "{}")});
  ASSERT_TRUE(manager.extract_archive(a, target, nullptr));
  EXPECT_EQ(tree(target), (std::map<std::string, std::string>{{"index.json", "{}"}}));
}

TEST_F(Scaffold, PermissionBitsWithoutSpecialBits) {
  ::umask(022);
  // 0104755 carries the setuid bit and 0101777 the sticky bit. Both are removed and the umask set
  // above applies to the rest: 0777 less 022 is 0755, and the default 0666 less 022 is 0644.
  std::string a =
      archive_of({file("run.sh", "#!/bin/sh\n", 0104755), file("sticky", "s", 0101777), file("plain.txt", "p")});
  ASSERT_TRUE(manager.extract_archive(a, target, nullptr));
  EXPECT_EQ(test::file_mode(target + "/run.sh"), 0755);
  EXPECT_EQ(test::file_mode(target + "/sticky"), 0755);
  EXPECT_EQ(test::file_mode(target + "/plain.txt"), 0644);  // no attributes: read-write, less the umask
}

TEST_F(Scaffold, UnsafeEntriesAreRefusedAndNothingLandsOutside) {
  // Backslashes count as separators and drive letters as absolute paths, although on a POSIX
  // system both are ordinary characters in a name. "a/../../evil.txt" goes down one level and up
  // two, which ends beside the target folder.
  const char* names[] = {"../evil.txt",         "a/../../evil.txt", "/tmp/evil.txt", "..\\evil.txt",
                         "a\\..\\..\\evil.txt", "C:\\evil.txt",     "c:/evil.txt"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // An earlier round may have left ok.txt behind, so each round starts without the target
    // folder.
    std::filesystem::remove_all(target);
    // The second top-level name keeps the single-folder rule from changing the path, so the bad
    // name is judged as written.
    std::string a = archive_of({file("ok.txt", "fine"), file(name, "evil")});
    auto st = manager.extract_archive(a, target, nullptr);
    ASSERT_FALSE(st);
    // The message has to quote the entry name exactly as it stands in the archive.
    EXPECT_NE(st.error().message().find(name), std::string::npos) << st.error().message();
    EXPECT_FALSE(std::filesystem::exists(dir / "evil.txt"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/evil.txt"));
  }
  // Climbing that stays inside is fine.
  std::filesystem::remove_all(target);
  // "a/../b.txt" comes back to the target folder itself and is written there as b.txt.
  ASSERT_TRUE(manager.extract_archive(archive_of({file("a/../b.txt", "b"), file("c.txt", "c")}), target, nullptr));
  EXPECT_EQ(tree(target), (std::map<std::string, std::string>{{"b.txt", "b"}, {"c.txt", "c"}}));
}

TEST_F(Scaffold, SymbolicLinksAreNeverCreated) {
  // 0120777 marks a symbolic link, and the entry's data is the path it would point to.
  std::string a = archive_of({file("index.json", "{}"), file("passwd", "/etc/passwd", 0120777)});
  std::vector<ExtractNotice> skipped;
  ASSERT_TRUE(manager.extract_archive(a, target, &skipped));
  // symlink_status looks at the link itself. A plain exists on the path would follow it and answer
  // for its target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target + "/passwd")));
  // Leaving out a link does not fail the extraction. It is reported through the list instead.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].name, "passwd");
}

TEST_F(Scaffold, InitAddonEndToEnd) {
  // The archive has a main/ folder around its content, so index.json must end up directly in the
  // target.
  dist.answer("GET", "/brisel-cli/template/addons/main.zip", 200,
              archive_of({folder("main/"), file("main/index.json", "{\"addon_key\":\"new\"}")}), "application/zip");
  ASSERT_TRUE(manager.init_addon(target));
  EXPECT_EQ(out.str(),
            "📥 Downloading addon skeleton from MinIO...\n📦 Extracting addon template...\n✓ Addon skeleton "
            "extracted to " +
                target + "\n");
  EXPECT_EQ(test::read_file(target + "/index.json"), "{\"addon_key\":\"new\"}");

  // The index.json from the first run makes the folder non-empty, so a second run cannot overwrite
  // an addon.
  auto again = manager.init_addon(target);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "directory is not empty - please use an empty directory");
}

TEST_F(Scaffold, FailedDownloadRemovesOnlyTheFoldersTheCommandMade) {
  dist.answer("GET", "/brisel-cli/template/addons/main.zip", 404, "<!doctype html>", "text/html");
  // This makes both kept and kept/empty. They exist before each round and must survive it, so the
  // rounds can share one directory.
  std::filesystem::create_directories(dir / "kept/empty");
  struct Case {
    std::string target;
    std::vector<std::string> left;  // folders below dir afterwards
  };
  const Case cases[] = {
      {"x", {"kept", "kept/empty"}},                // made by the command: gone again
      {"kept/new/deeper", {"kept", "kept/empty"}},  // the parents it made too, not the one it found
      {"kept/empty", {"kept", "kept/empty"}},       // an empty folder the user gave stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto st = manager.init_addon(dir / c.target);
    ASSERT_FALSE(st);
    // rfind with position 0 tests for a prefix. The rest of the message holds the server's
    // address, which is not fixed.
    EXPECT_EQ(st.error().message().rfind("failed to download skeleton: template archive not found at ", 0), 0u)
        << st.error().message();
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      left.push_back(std::filesystem::relative(e.path(), dir.path()).string());
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
  }
  // A body that is no archive is a failed download as well.
  dist.answer("GET", "/brisel-cli/template/addons/main.zip", 200, "garbage-not-zip", "application/zip");
  auto bad = manager.init_addon(dir / "other");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to download skeleton: downloaded file is not a valid zip archive");
  EXPECT_FALSE(std::filesystem::exists(dir / "other"));
  // One that fails while unpacking leaves the folder with what was written.
  dist.answer("GET", "/brisel-cli/template/addons/main.zip", 200,
              std::string("PK\x03\x04"
                          "broken"),
              "application/zip");
  // The body begins with the full four-byte signature, so it passes the download check and fails
  // only in the unpacking. Its text is a separate literal because "\x04b" would be read as one
  // longer hex escape.
  auto broken = manager.init_addon(dir / "other");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("failed to extract skeleton: ", 0), 0u) << broken.error().message();
  // The clean-up belongs to a failed download. Once unpacking has begun, the folder stays.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "other"));
}

}  // namespace
}  // namespace tandaru::addon
