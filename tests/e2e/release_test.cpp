// The release files close the self-update loop: scripts/release builds a
// newer version, a fake distribution site serves dist/, and the build under
// test, copied alone into a folder, updates itself to it. The Debian package
// is unpacked into a temporary root and runs from there. The release is a
// second full build (several minutes), so it runs in CI (CI=true) or when
// asked for with TANDARU_TEST_RELEASE=1, and is skipped in a normal run.
// The release's Windows executable is checked under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/env.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "selfupdate/self_update.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

namespace tandaru::test {
namespace {

const std::string kVersion = "99.0.0";

bool release_tests_enabled() {
  Env env = Env::from_process();
  return env.get("TANDARU_TEST_RELEASE") == "1" || env.get("CI") == "true";
}

// Runs scripts/release into `dist` with this process's environment.
RunResult make_release(const std::string& dist) {
  Env env = Env::from_process();
  env.set("DIST_DIR", dist);
  SystemProcessRunner runner{env};
  Command cmd;
  cmd.program = std::string(TANDARU_SOURCE_DIR) + "/scripts/release";
  cmd.args = {kVersion};
  cmd.cwd = TANDARU_SOURCE_DIR;
  cmd.out = Stream::kCapture;
  cmd.err = Stream::kCapture;
  auto r = runner.run(cmd);
  if (!r) return RunResult{-1, "", r.error().message()};
  return RunResult{r->exit_code, std::move(r->out), std::move(r->err)};
}

TEST(Release, OlderBuildUpdatesToTheReleaseAndThePackageRuns) {
  if (!release_tests_enabled()) GTEST_SKIP() << "set TANDARU_TEST_RELEASE=1 (or CI=true) to build a release";
  TempDir dist;
  auto release = make_release(dist.path());
  ASSERT_EQ(release.exit_code, 0) << release.out << release.err;
  const std::string asset = selfupdate::asset_name(selfupdate::build_platform());
  const std::string deb = "tandaru_" + kVersion + "_amd64.deb";

  FakeHttpServer site;
  for (const std::string& name : {asset, deb, std::string("checksums.txt")}) {
    ASSERT_TRUE(std::filesystem::exists(dist / name)) << name;
    site.answer("GET", "/brisel-cli/dist/" + name, 200, read_file(dist / name), "application/octet-stream");
  }

  // The build under test, alone in a folder, takes the published asset.
  ToolRunner t;
  t.set_env("TANDARU_DEFAULTS_FILE", std::nullopt);
  t.set_env("TANDARU_DIST_URL", site.url());
  TempDir bin;
  std::filesystem::copy_file(TANDARU_BIN, bin / "tandaru");
  auto update = t.run_program(bin / "tandaru", {"update"});
  EXPECT_EQ(update.exit_code, 0) << update.out << update.err;
  EXPECT_NE(update.out.find("📦 New build available\n"), std::string::npos) << update.out;
  EXPECT_EQ(read_file(bin / "tandaru"), read_file(dist / asset));
  auto version = t.run_program(bin / "tandaru", {"--version"});
  EXPECT_EQ(version.out.substr(0, version.out.find('\n') + 1), "Tandaru CLI v" + kVersion + "\n");
  auto list = t.run_program(bin / "tandaru", {"profile", "list"});
  EXPECT_EQ(list.exit_code, 0) << list.out << list.err;
  EXPECT_EQ(list.out.rfind("📝 No profiles configured yet.\n", 0), 0u) << list.out;

  // The package, unpacked into a temporary root, runs from there with its
  // defaults file and completions.
  TempDir root;
  auto unpack = t.run_program("dpkg-deb", {"-x", dist / deb, root.path()});
  ASSERT_EQ(unpack.exit_code, 0) << unpack.err;
  for (const char* file : {"usr/share/tandaru/defaults.yaml", "usr/share/zsh/vendor-completions/_tandaru",
                           "usr/share/fish/vendor_completions.d/tandaru.fish", "usr/share/man/man1/tandaru.1.gz",
                           "usr/share/man/man1/tandaru-profile-add.1.gz", "usr/share/doc/tandaru/copyright"}) {
    EXPECT_TRUE(std::filesystem::exists(root / file)) << file;
  }
  // The Windows executable is listed beside the Linux one and reports the
  // release's version (under Wine, in the test run's prefix when it has one).
  // A Linux-only release (TANDARU_RELEASE_WINDOWS=0) has none.
  const std::string win = "tandaru-windows-amd64.exe";
  const std::string sums = read_file(dist / "checksums.txt");
  const bool with_windows = Env::from_process().get("TANDARU_RELEASE_WINDOWS") != "0";
  EXPECT_EQ(std::filesystem::exists(dist / win), with_windows);
  for (const std::string& name :
       with_windows ? std::vector<std::string>{asset, win} : std::vector<std::string>{asset}) {
    const std::string digest = sha256_hex(read_file(dist / name));
    EXPECT_NE(sums.find(digest + "  " + name + "\n"), std::string::npos) << name << " not in\n" << sums;
  }
  if (with_windows) {
    TempDir wine_prefix;
    const std::string prefix = Env::from_process().get("WINEPREFIX");
    t.set_env("WINEPREFIX", prefix.empty() ? wine_prefix.path() : prefix);
    t.set_env("WINEDEBUG", "-all");
    auto win_version = t.run_program("/usr/lib/wine/wine64", {dist / win, "--version"});
    EXPECT_EQ(win_version.exit_code, 0) << win_version.err;
    EXPECT_EQ(win_version.out.substr(0, win_version.out.find('\n') + 1), "Tandaru CLI v" + kVersion + "\n")
        << win_version.out;
  }

  auto packaged = t.run_program(root / "usr/bin/tandaru", {"--version"});
  EXPECT_EQ(packaged.out.substr(0, packaged.out.find('\n') + 1), "Tandaru CLI v" + kVersion + "\n");
  EXPECT_EQ(packaged.err, "");
  t.set_env("PATH", root / "usr/bin" + ":/usr/bin:/bin");
  auto completion =
      t.run_program("bash", {"-c", "source '" + root / "usr/share/bash-completion/completions/tandaru" +
                                       "' && COMP_WORDS=(tandaru pro) && COMP_CWORD=1 && _tandaru_complete && "
                                       "printf '%s\\n' \"${COMPREPLY[@]}\""});
  EXPECT_EQ(completion.exit_code, 0) << completion.err;
  EXPECT_EQ(completion.out, "profile\n");

  // The libraries loaded on first use are dependencies of the package.
  auto depends = t.run_program("dpkg-deb", {"-f", dist / deb, "Depends"});
  for (const char* package : {"libcurl4", "libpq5", "libzip4", "libcpp-httplib", "libssl3", "libfyaml0", "libc6"}) {
    EXPECT_NE(depends.out.find(package), std::string::npos) << package << " not in " << depends.out;
  }
  // RE2, linked in statically, is not; nor is yaml-cpp, which the tool does
  // not use.
  for (const char* package : {"libyaml-cpp", "libre2"}) {
    EXPECT_EQ(depends.out.find(package), std::string::npos) << package << " in " << depends.out;
  }
}

}  // namespace
}  // namespace tandaru::test
