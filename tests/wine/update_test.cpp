// The self-update round trip of the Windows build against a fake
// distribution site: an older tandaru.exe replaces itself, while it runs,
// with the published tandaru-windows-amd64.exe. Windows lets a running
// executable be renamed but not deleted, so the old build stays beside the
// new one as tandaru.exe.old until the next update removes it.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/sha256.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "wine/wine_runner.hpp"

namespace tandaru::test {
namespace {

std::set<std::string> folder_entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(WineUpdate, AnOlderBuildReplacesItselfAndTheNextUpdateRemovesTheOldFile) {
  const std::string asset = "tandaru-windows-amd64.exe";
  const std::string release = read_file(TANDARU_WINDOWS_EXE);
  // The same program with bytes after its last section, which Windows'
  // loader ignores: another build as far as the checksum can tell.
  const std::string older = release + "an older build";
  FakeHttpServer dist;
  dist.answer("GET", "/brisel-cli/dist/checksums.txt", 200,
              std::string(64, '0') + "  tandaru-linux-amd64\n" + sha256_hex(release) + "  " + asset + "\n",
              "text/plain");
  dist.answer("GET", "/brisel-cli/dist/" + asset, 200, release, "application/octet-stream");
  TempDir bin;
  const std::string exe = bin / "tandaru.exe";
  write_file(exe, older);
  WineRunner t;
  t.set_env("TANDARU_DIST_URL", dist.url());
  t.set_env("TANDARU_INSTALLER_URL", "https://installer.test");

  auto version = t.run_exe(exe, {"--version"});
  ASSERT_EQ(version.exit_code, 0) << version.out << version.err;
  ASSERT_EQ(version.out.rfind("Tandaru CLI v", 0), 0u) << version.out;
  const std::string label = version.out.substr(13, version.out.find('\n') - 13);
  const std::string header =
      "🔄 Checking for updates...\n📋 Current version: " + (label.empty() ? "unknown" : label) + "\n";

  auto r = t.run_exe(exe, {"update"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, header + "📦 New build available\n📥 Downloading " + asset + "...\n🔐 Checksum verified\n🎉 Updated: " +
                       windows_path(exe) + "\n   Run 'tandaru --version' to see the new version.\n");
  EXPECT_TRUE(read_file(exe) == release) << "the published build is not in place";
  // The old program was still running when the update tried to delete it.
  EXPECT_EQ(folder_entries(bin.path()), (std::set<std::string>{"tandaru.exe", "tandaru.exe.old"}));
  EXPECT_TRUE(read_file(exe + ".old") == older);

  auto runs = t.run_exe(exe, {"--version"});
  EXPECT_EQ(runs.exit_code, 0);
  EXPECT_EQ(runs.out, version.out);

  // The next update finds the published build in place and removes the
  // leftover.
  auto next = t.run_exe(exe, {"update"});
  EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
  EXPECT_EQ(next.out, header + "✅ Already on the latest published build - nothing to do.\n");
  EXPECT_EQ(folder_entries(bin.path()), std::set<std::string>{"tandaru.exe"});
  EXPECT_TRUE(read_file(exe) == release);
}

}  // namespace
}  // namespace tandaru::test
