/*
 * Builds small addon folders in temporary directories, packs them with create_addon_zip and reads
 * the archives back, to fix which files go in, in what order and with what metadata. The exclusion
 * rule is tested on bare names first and then through whole folders, the root's own name included.
 * Links and special files go through the packer and through collect_addon_files, which also tells
 * why an item was left out. The check for secret-looking names works on hand-made entries and
 * touches no disk.
 */
#include "addon/package.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "support/zip_headers.hpp"

namespace tandaru::addon {
namespace {

using test::TempDir;

// An archive that does not open gives an empty list, but the EXPECT has already marked the test as
// failed, so a test that expects no entries cannot pass by accident.
std::vector<std::string> entry_names(const std::string& archive) {
  auto reader = zip::Reader::open(archive);
  EXPECT_TRUE(reader) << reader.error().message();
  std::vector<std::string> names;
  if (reader) {
    for (const auto& e : reader->entries()) names.push_back(e.name);
  }
  return names;
}

TEST(ExcludedName, ByOwnNameOnly) {
  for (const char* name :
       {".env", "prod.env", ".git", ".gitignore", ".github", ".gitattributes", "node_modules", "node_modules_old"}) {
    EXPECT_TRUE(excluded_name(name)) << name;
  }
  // Near misses. The .env rule looks at the end of a name, so prod.env is excluded and my.env.bak
  // is not. The .git and node_modules rules look at the start, so a.git and my_node_modules stay.
  for (const char* name : {".env.example", "my.env.bak", "env", "a.git", "my_node_modules", "index.json"}) {
    EXPECT_FALSE(excluded_name(name)) << name;
  }
}

TEST(CreateAddonZip, PacksFilesDepthFirstInByteOrderWithExclusions) {
  TempDir dir;
  const std::string root = dir / "addon";
  for (const char* f : {"index.json", "b.txt", "a/z.js", "a/b/c.txt", "a.txt", "B.md", ".env", "prod.env",
                        ".env.example", "my.env.bak", ".gitignore", ".git/config", "node_modules/x/i.js",
                        "node_modules_old/j.js", "views/.github/w.yml", "views/main.js"}) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + f).parent_path());
    test::write_file(root + "/" + f, std::string("content of ") + f);
  }
  std::filesystem::create_directories(root + "/empty/dir");
  auto archive = create_addon_zip(root);
  ASSERT_TRUE(archive) << archive.error().message();
  // Names are compared folder by folder, not as whole paths. Folder "a" sorts before "a.txt", so
  // its contents come first, although '.' (0x2E) is below '/' (0x2F) and a plain path sort would
  // put a.txt ahead. Capital B (0x42) precedes a (0x61). The empty folder leaves no entry.
  EXPECT_EQ(entry_names(*archive), (std::vector<std::string>{".env.example", "B.md", "a/b/c.txt", "a/z.js", "a.txt",
                                                             "b.txt", "index.json", "my.env.bak", "views/main.js"}));
  auto reader = zip::Reader::open(*archive);
  ASSERT_TRUE(reader);
  for (const auto& e : reader->entries()) EXPECT_EQ(*reader->read_all(e.index), "content of " + e.name);
  auto stored = test::stored_entries(*archive);
  ASSERT_TRUE(stored);
  // Method 8 is deflate. With time, date and attributes at zero, the headers carry nothing of the
  // source files' timestamps or modes.
  for (const auto& h : *stored) {
    EXPECT_EQ(h.method, 8) << h.name;
    EXPECT_EQ(h.dos_time, 0) << h.name;
    EXPECT_EQ(h.dos_date, 0) << h.name;
    EXPECT_EQ(h.external_attributes, 0u) << h.name;
  }
}

TEST(CreateAddonZip, ExcludedRootGivesAnEmptyArchive) {
  TempDir dir;
  // The root's own name counts too, even with a trailing slash, and the result is a valid empty
  // archive rather than an error.
  for (const char* name : {"my.env", ".github"}) {
    std::filesystem::create_directories(dir / name);
    test::write_file(dir / name + "/index.json", "{}");
    auto archive = create_addon_zip(dir / name + "/");
    ASSERT_TRUE(archive);
    EXPECT_TRUE(entry_names(*archive).empty()) << name;
  }
  // Publishing "." packs the current folder's contents.
  test::write_file(dir / "index.json", "{}");
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto archive = create_addon_zip(".");
  // The working directory belongs to the whole process, so it is restored before the archive is
  // checked: a failing ASSERT_TRUE returns at once and would leave later tests in a deleted
  // folder.
  ASSERT_EQ(::chdir(old_cwd), 0);
  ASSERT_TRUE(archive);
  EXPECT_EQ(entry_names(*archive), (std::vector<std::string>{"index.json"}));
}

TEST(CreateAddonZip, LinksArePackedOnlyWhenTheyStayInside) {
  TempDir dir;
  const std::string root = dir / "addon";
  std::filesystem::create_directories(root + "/lib");
  test::write_file(root + "/lib/real.js", "inside");
  test::write_file(root + "/.env", "SECRET=1");
  test::write_file(dir / "outside.txt", "outside secret");
  std::filesystem::create_directories(dir / "outside-dir");
  test::write_file(dir / "outside-dir/x.txt", "x");
  std::filesystem::create_symlink("lib/real.js", root + "/inner-link.js");
  // A relative target is resolved from the folder that holds the link, so this one leads to
  // outside.txt beside the addon folder.
  std::filesystem::create_symlink("../outside.txt", root + "/outer-link.txt");
  std::filesystem::create_symlink(dir / "outside-dir", root + "/outer-dir");
  std::filesystem::create_symlink("lib", root + "/lib-link");
  std::filesystem::create_symlink(".env", root + "/config");
  std::filesystem::create_symlink("missing", root + "/dangling");
  // Opening a FIFO for reading blocks until a writer comes, so the packer has to go by the file
  // type and not try to read it.
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);

  auto archive = create_addon_zip(root);
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_EQ(entry_names(*archive), (std::vector<std::string>{"inner-link.js", "lib/real.js"}));
  auto reader = zip::Reader::open(*archive);
  ASSERT_TRUE(reader);
  // Entry 0 is inner-link.js. It holds the content of lib/real.js, not the link's target path.
  EXPECT_EQ(*reader->read_all(0), "inside");

  // Everything left out without an excluded name is reported, with why.
  std::vector<SkippedItem> skipped;
  ASSERT_TRUE(collect_addon_files(root, &skipped));
  std::vector<std::string> got;
  for (const auto& item : skipped) got.push_back(item.path + ": " + item.reason);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "config: a link to an excluded file", "dangling: a link that cannot be followed",
                     "lib-link: a link to something other than a regular file",
                     "outer-dir: a link that leads outside the addon folder",
                     "outer-link.txt: a link that leads outside the addon folder", "pipe: not a regular file"}));
}

TEST(SecretLookingEntries, MatchesTheLastPathElement) {
  std::vector<zip::EntrySpec> files;
  // In a.key/x the match is on the folder, not the last element, so it passes. So does keys.json,
  // where .key is not the ending, and .env.example is exempt although .env.local is flagged.
  for (const char* name : {".env.local", "cfg/.env.production", ".env.example", ".npmrc", "keys/id_rsa", "id_rsa.pub",
                           "tls/server.pem", "app.key", "index.json", "keys.json", "my.env.bak", "npmrc", "a.key/x"}) {
    files.push_back({name, "", "", false, std::nullopt});
  }
  EXPECT_EQ(secret_looking_entries(files),
            (std::vector<std::string>{".env.local", "cfg/.env.production", ".npmrc", "keys/id_rsa", "id_rsa.pub",
                                      "tls/server.pem", "app.key"}));
}

TEST(CreateAddonZip, MissingFolderFails) {
  TempDir dir;
  auto archive = create_addon_zip(dir / "nope");
  ASSERT_FALSE(archive);
  // The system's own error text has to reach the user, whatever wording surrounds it.
  EXPECT_NE(archive.error().message().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace tandaru::addon
