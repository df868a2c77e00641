// `tandaru update` against a fake distribution site. Every test runs a copy
// of the built executable in a temporary folder, which the update replaces.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "base/sha256.hpp"
#include "selfupdate/self_update.hpp"
#include "support/fake_http_server.hpp"
#include "support/pty.hpp"
#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

namespace tandaru {
namespace {

using test::read_file;
using test::RunResult;
using test::write_file;

// Being a shell script, it can be run after the swap, and it echoes its arguments: started with
// --version it prints "new build --version".
const std::string kNewBuild = "#!/bin/sh\necho \"new build $*\"\n";
// Printed once the digest has matched, before the executable is replaced, so a failed swap still
// shows it.
const std::string kUpdated = "🔐 Checksum verified\n";

// Returns the names in a folder, dot files included, since a download in progress has a name
// starting with ".tandaru-update-". A folder that cannot be opened gives an empty set, which fails
// a comparison with {"tandaru"} instead of passing it.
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

// Each test gets its own server, folder and copy of the executable. A test publishes a checksum
// list and usually an asset, runs the copy, then compares the whole output, the bytes of the copy
// and the names beside it.
class UpdateTest : public ::testing::Test {
 protected:
  test::FakeHttpServer server;
  test::TempDir bin;
  test::ToolRunner runner;
  selfupdate::Platform platform = selfupdate::build_platform();
  std::string asset = selfupdate::asset_name(platform);
  // Members are initialized in the order they are declared, so `bin` has to stay above this one,
  // just as `platform` has to stay above `asset`.
  std::string exe = bin / "tandaru";
  std::string asset_url() const { return server.url() + "/brisel-cli/dist/" + asset; }
  // The bytes of the built executable, read in SetUp. Tests use them to put the copy back, to list
  // its digest as the published one and to prove that nothing changed.
  std::string original;
  // The two lines that start the output of each update, with or without --check. SetUp builds them
  // from what the executable itself reports, so no version number is fixed here.
  std::string header;

  // The copy must be in place and the server address set before the executable is run for its
  // version. If the output has another form, the ASSERT ends the setup and the test body does not
  // run.
  void SetUp() override {
    original = read_file(TANDARU_BIN);
    install_original();
    runner.set_env("TANDARU_DIST_URL", server.url());
    runner.set_env("TANDARU_INSTALLER_URL", "https://installer.test");
    auto version = runner.run_program(exe, {"--version"});
    ASSERT_EQ(version.out.rfind("Tandaru CLI v", 0), 0u) << version.out;
    // "Tandaru CLI v" is 13 characters long, so "Tandaru CLI v1.2.3\n" gives "1.2.3". A build
    // without a version gives an empty label, which the update output shows as "unknown".
    std::string label = version.out.substr(13, version.out.find('\n') - 13);
    header = "🔄 Checking for updates...\n📋 Current version: " + (label.empty() ? "unknown" : label) + "\n";
  }

  // Tests that loop over successful updates call this again in each pass, because the pass before
  // left another program under this name. An ASSERT in a helper returns only from the helper; the
  // calling test goes on.
  void install_original() {
    write_file(exe, original);
    ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  }
  void publish_list(const std::string& text) {
    server.answer("GET", "/brisel-cli/dist/checksums.txt", 200, text, "text/plain");
  }
  void publish_asset(const std::string& content) {
    server.answer("GET", "/brisel-cli/dist/" + asset, 200, content, "application/octet-stream");
  }
  // The reinstall hint after a failure: the ways to install on Linux.
  std::string hint() const {
    // Must match the tool's text to the letter, since the tests compare complete outputs.
    // "<version>" is literal text, not a value to fill in.
    return "\n💡 Or reinstall from " + server.url() + "/brisel-cli/dist/:\n" +
           "   Debian package: sudo apt install ./tandaru_<version>_" + platform.arch + ".deb\n" +
           "   single file: " + asset + ", checked against checksums.txt, in place of this executable\n";
  }
  // One line of checksums.txt for this platform: the hex digest of `content`, two spaces and the
  // asset name. Passing `original` makes the running copy count as up to date, passing other
  // content announces a new build.
  std::string entry(const std::string& content) const { return sha256_hex(content) + "  " + asset + "\n"; }
  // Looks through all requests the server has recorded, so a test that loops has to call
  // clear_requests() first or it sees the downloads of earlier passes.
  bool asset_requested() const {
    for (const auto& r : server.requests()) {
      if (r.path == "/brisel-cli/dist/" + asset) return true;
    }
    return false;
  }
  RunResult update(const std::vector<std::string>& args = {"update"}) { return runner.run_program(exe, args); }
  // The output of a successful update from the download on. It names `exe` even when the update
  // was started through a link.
  std::string updated_lines() const {
    return "📥 Downloading " + asset + "...\n🔐 Checksum verified\n🎉 Updated: " + exe +
           "\n   Run 'tandaru --version' to see the new version.\n";
  }
  // The executable is the untouched original and nothing else lies beside it.
  void expect_unchanged(const std::string& what) {
    // Compared inside EXPECT_TRUE so that a failure prints the short message and not two whole
    // executables.
    EXPECT_TRUE(read_file(exe) == original) << what << ": the executable was changed";
    EXPECT_EQ(folder_entries(bin.path()), std::set<std::string>{"tandaru"}) << what;
  }
};

TEST_F(UpdateTest, AlreadyOnTheListedBuildDownloadsNothing) {
  publish_list(entry(original));
  // The served asset differs from the listed digest on purpose: a download made by mistake would
  // show in the requests.
  publish_asset(kNewBuild);
  auto r = update();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, header + "✅ Already on the latest published build - nothing to do.\n");
  EXPECT_FALSE(asset_requested());
  expect_unchanged("already latest");
}

TEST_F(UpdateTest, ForceDownloadsTheSameBuildAgain) {
  for (const char* flag : {"--force", "-f"}) {
    server.clear_requests();
    publish_list(entry(original));
    // The same bytes are served again, so the file is really downloaded and replaced while
    // expect_unchanged() can still hold afterwards.
    publish_asset(original);
    auto r = update({"update", flag});
    EXPECT_EQ(r.exit_code, 0) << flag << r.out << r.err;
    EXPECT_EQ(r.out, header + "🔄 Force update requested - re-downloading the same build...\n" + updated_lines())
        << flag;
    EXPECT_TRUE(asset_requested()) << flag;
    EXPECT_EQ(test::file_mode(exe), 0755);
    expect_unchanged(flag);  // same bytes, no leftovers
    EXPECT_EQ(runner.run_program(exe, {"--version"}).exit_code, 0) << flag;
  }
}

TEST_F(UpdateTest, NewBuildIsSwappedInAndRuns) {
  const std::string digest = sha256_hex(kNewBuild);
  std::string upper = digest;
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string other(64, '0');
  struct Case {
    const char* what;
    std::string list;
  };
  // Each list must lead to the digest of kNewBuild. In the last one the line with a third field
  // also names the asset but carries another digest, so taking it would end in a mismatch; the
  // right line follows, with a tab as separator and a CRLF ending.
  const Case cases[] = {
      {"plain entry", digest + "  " + asset + "\n"},
      {"upper-case digest", upper + "  " + asset + "\n"},
      {"binary-mode mark", digest + "  *" + asset + "\n"},
      {"among other entries, CRLF, a three-field line first", other + "  tandaru-windows-amd64.exe\r\n" + other + "  " +
                                                                  asset + "  extra\r\n" + digest + "\t" + asset +
                                                                  "\r\n"},
  };
  for (const auto& c : cases) {
    // The pass before left the shell script as the executable, and that script cannot update
    // itself.
    install_original();
    publish_list(c.list);
    publish_asset(kNewBuild);
    auto r = update();
    EXPECT_EQ(r.exit_code, 0) << c.what << "\n" << r.out;
    EXPECT_EQ(r.out, header + "📦 New build available\n" + updated_lines()) << c.what;
    EXPECT_EQ(read_file(exe), kNewBuild) << c.what;
    EXPECT_EQ(test::file_mode(exe), 0755) << c.what;
    EXPECT_EQ(folder_entries(bin.path()), std::set<std::string>{"tandaru"}) << c.what;
    auto ran = runner.run_program(exe, {"--version"});
    EXPECT_EQ(ran.exit_code, 0) << c.what;
    // Running the file proves more than its bytes do: it is executable and complete under the old
    // name.
    EXPECT_EQ(ran.out, "new build --version\n") << c.what;
  }
}

TEST_F(UpdateTest, ALinkToTheExecutableUpdatesItsTarget) {
  test::TempDir links;
  // The link lies in a folder of its own, so replacing the link instead of its target would leave
  // `exe` unchanged and turn the link into a plain file. The checks below catch both.
  const std::string link = links / "tandaru";
  ASSERT_EQ(::symlink(exe.c_str(), link.c_str()), 0);
  publish_list(entry(kNewBuild));
  publish_asset(kNewBuild);
  auto r = runner.run_program(link, {"update"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, header + "📦 New build available\n" + updated_lines());
  EXPECT_EQ(read_file(exe), kNewBuild);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST_F(UpdateTest, DigestMismatchLeavesTheExecutableAlone) {
  // A well-formed digest of other content, so the entry is accepted and the update fails only
  // after the download has been hashed.
  const std::string listed = sha256_hex("a different build");
  publish_list(listed + "  " + asset + "\n");
  publish_asset(kNewBuild);
  auto r = update();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, header + "📦 New build available\n📥 Downloading " + asset + "...\n❌ checksum mismatch for " +
                       asset_url() + " (expected " + listed + ", got " + sha256_hex(kNewBuild) + ") - aborting\n" +
                       hint());
  // Also proves that the rejected download was removed from the folder.
  expect_unchanged("mismatch");
}

TEST_F(UpdateTest, NoUsableEntryForThisPlatform) {
  const std::string digest = sha256_hex(kNewBuild);
  const std::string line = digest + "  " + asset + "\n";
  const size_t limit = selfupdate::kChecksumListLimit;
  struct Case {
    const char* what;
    std::string list;
  };
  // The second list is two bytes longer than the limit. With a limit of 100 and a line of 90 bytes
  // it holds 11 '#', a newline and the line, 102 in all; the first 100 bytes lack the final
  // newline and the last character of the asset name. In the third list the ".sig" name shows that
  // a name must match as a whole, not by its beginning.
  const Case cases[] = {
      {"three fields", digest + "  " + asset + "  extra\n"},
      {"entry beyond the first MiB", std::string(limit - line.size() + 1, '#') + "\n" + line},
      {"other platforms only", digest + "  tandaru-windows-amd64.exe\n" + digest + "  " + asset + ".sig\n"},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    publish_list(c.list);
    // The asset is there to be fetched, so the missing request below comes from the tool's
    // decision and not from a missing file.
    publish_asset(kNewBuild);
    auto r = update();
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(r.out, header + "❌ checksums.txt has no entry for " + asset + " - no published build for " + platform.os +
                         "/" + platform.arch + "\n" + hint())
        << c.what;
    EXPECT_FALSE(asset_requested()) << c.what;
    expect_unchanged(c.what);
  }
}

TEST_F(UpdateTest, LeftoverOldFileIsRemovedBeforeAnyDownload) {
  write_file(exe + ".old", "previous build");
  // Set from the server's thread, hence atomic. It stays -1 if the list is never fetched, which
  // fails the check for 0 as well.
  std::atomic<int> old_present{-1};
  // Lists the running build, so the update ends without a download and the removal cannot be a
  // side effect of a swap.
  const std::string list = entry(original);
  server.on("GET", "/brisel-cli/dist/checksums.txt", [&](const httplib::Request&, httplib::Response& res) {
    old_present = std::filesystem::exists(exe + ".old") ? 1 : 0;
    res.set_content(list, "text/plain");
  });
  auto r = update();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(old_present.load(), 0) << "the .old file was still there when the list was fetched";
  expect_unchanged("leftover");
}

TEST_F(UpdateTest, InterruptedDownloadLeavesNoTemporaryFile) {
  // A download left by a run that was killed outright goes on the next run.
  pid_t ended = ::fork();
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // process. Once waitpid has reaped it, its number belongs to a process that has ended, which is
  // what the orphan's name needs.
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  publish_list(entry(kNewBuild));
  std::atomic<bool> release{false};
  // Sends the first 10 bytes and then stalls, which keeps the update in the middle of its download
  // while the signal arrives. Returning false ends the transfer as failed.
  server.on("GET", "/brisel-cli/dist/" + asset, [&release](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&release](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("#!/bin/sh\n", 10);
      // Then nothing more, until the test is over (10 s at most).
      for (int i = 0; i < 200 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return false;
    });
  });
  // PtySession takes its environment from the caller, so the addresses SetUp gave to `runner` have
  // to be set again here.
  auto env = test::tool_env(runner.home());
  env["TANDARU_DIST_URL"] = server.url();
  env["TANDARU_INSTALLER_URL"] = "https://installer.test";
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::string orphan = ".tandaru-update-" + std::to_string(ended) + "-zzzzzz";
    write_file(bin / orphan, "partial");
    test::PtySession pty(exe, {"update"}, env);
    ASSERT_TRUE(pty.wait_for("📥 Downloading")) << pty.output();
    // The dash at the end keeps process 12 from matching a file of process 123.
    const std::string own = ".tandaru-update-" + std::to_string(pty.pid()) + "-";
    auto downloading = [&] {
      for (const auto& name : folder_entries(bin.path())) {
        if (name.rfind(own, 0) == 0) return true;
      }
      return false;
    };
    // The "Downloading" message comes before the temporary file is created, so the file may not
    // exist yet. Polls for up to 10 s (200 times 50 ms).
    for (int i = 0; i < 200 && !downloading(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(downloading()) << pty.output();
    if (sig == SIGINT) {
      // The byte of Ctrl-C: the terminal turns it into SIGINT, as for a user at the keyboard.
      // SIGTERM has no key and is sent directly.
      pty.send("\x03");
    } else {
      ASSERT_EQ(::kill(pty.pid(), SIGTERM), 0);
    }
    // The shell's convention for a program ended by a signal: 130 for SIGINT (2), 143 for SIGTERM
    // (15).
    EXPECT_EQ(pty.wait_exit(), 128 + sig) << pty.output();
    expect_unchanged("interrupted download");
  }
  release = true;
}

// The state letter of a process in /proc ('Z' for one that ended and was
// not reaped yet), or 0 when there is none.
char process_state(pid_t pid) {
  // The line looks like "4242 (tandaru) Z 1 ...". The name in parentheses may itself hold spaces
  // or parentheses, so the search is for the last ')'; the state letter stands two characters
  // after it.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST_F(UpdateTest, ADownloadLeftByAKilledUpdateGoesWithTheNextUpdate) {
  // An update killed outright (SIGKILL) leaves its temporary file; the next
  // update removes it, also while the killed one is not reaped yet (as long
  // as the shell or program that started it has not looked).
  publish_list(entry(kNewBuild));
  // Outlives the test body: the server's threads may still look at it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Both lambdas capture the shared pointer by value, so the flag lives as long as the handler
  // does.
  server.on("GET", "/brisel-cli/dist/" + asset, [release](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [release](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("#!/bin/sh\n", 10);
      for (int i = 0; i < 200 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return false;
    });
  });
  auto env = test::tool_env(runner.home());
  env["TANDARU_DIST_URL"] = server.url();
  // A process that was not reaped still holds its number, so a check that the number exists would
  // take the killed update for a running one. The first pass covers that state, the second a
  // number that is gone.
  for (bool reaped : {false, true}) {
    SCOPED_TRACE(reaped ? "reaped" : "not reaped");
    test::PtySession pty(exe, {"update"}, env);
    ASSERT_TRUE(pty.wait_for("📥 Downloading")) << pty.output();
    const std::string own = ".tandaru-update-" + std::to_string(pty.pid()) + "-";
    auto left = [&] {
      for (const auto& name : folder_entries(bin.path())) {
        if (name.rfind(own, 0) == 0) return true;
      }
      return false;
    };
    for (int i = 0; i < 200 && !left(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(left()) << pty.output();
    // SIGKILL cannot be caught, so the update gets no chance to remove its file.
    ASSERT_EQ(::kill(pty.pid(), SIGKILL), 0);
    if (reaped) {
      EXPECT_EQ(pty.wait_exit(), 128 + SIGKILL);
    } else {
      // kill() returns before the process has ended, so this waits up to 2 s for state 'Z'.
      // Calling wait_exit() here would reap the process and lose the state under test.
      for (int i = 0; i < 200 && process_state(pty.pid()) != 'Z'; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(process_state(pty.pid()), 'Z');
    }
    // Without the file still in place, the check after the next update would prove nothing.
    ASSERT_TRUE(left());

    // The next update finds the published build equal to its own.
    publish_list(entry(original));
    auto r = update();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_unchanged("after a killed update");
    // The next pass needs a new build on the list again, or its update would end without starting
    // a download.
    publish_list(entry(kNewBuild));
  }
  *release = true;
}

TEST_F(UpdateTest, UnwritableFolderFailsAtTheTemporaryFile) {
  publish_list(entry(kNewBuild));
  publish_asset(kNewBuild);
  RunResult r;
  if (::geteuid() == 0) {
    // Root ignores folder permissions: run the copy as nobody, in a folder
    // nobody can read but not write.
    ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
    r = runner.run_program("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", exe, "update"});
  } else {
    ASSERT_EQ(::chmod(bin.path().c_str(), 0555), 0);
    r = update();
  }
  // Gives the owner write permission back before the checks that follow, since files in a folder
  // of mode 0555 cannot be deleted by an ordinary user.
  ASSERT_EQ(::chmod(bin.path().c_str(), 0700), 0);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // The message shows the name pattern with a literal '*', not a generated name, so it can be
  // compared in full.
  EXPECT_EQ(r.out, header + "📦 New build available\n📥 Downloading " + asset + "...\n❌ creating a temp file in " +
                       bin.path() + ": open " + bin.path() + "/.tandaru-update-*: Permission denied\n" + hint());
  expect_unchanged("unwritable");
}

TEST_F(UpdateTest, NotFoundOnTheListOrTheAsset) {
  struct Case {
    const char* what;
    bool list_missing;
    std::string message;
  };
  const Case cases[] = {
      {"list", true, "❌ fetching checksums.txt: HTTP 404 Not Found\n"},
      {"asset", false,
       "📦 New build available\n📥 Downloading " + asset + "...\n❌ downloading " + asset_url() +
           ": HTTP 404 Not Found\n"},
  };
  for (const auto& c : cases) {
    if (c.list_missing) {
      server.answer("GET", "/brisel-cli/dist/checksums.txt", 404, "NoSuchKey", "text/plain");
    } else {
      publish_list(entry(kNewBuild));
    }
    // The asset is missing in both cases. With the list missing too, the output names only the
    // list, which shows that the update stops there.
    server.answer("GET", "/brisel-cli/dist/" + asset, 404, "NoSuchKey", "text/plain");
    auto r = update();
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(r.out, header + c.message + hint()) << c.what;
    expect_unchanged(c.what);
  }
}

TEST_F(UpdateTest, FailedSwapKeepsTheOldExecutableAndDropsTheDownload) {
  // A folder in the way of the ".old" name makes the first rename fail.
  ASSERT_EQ(::mkdir((exe + ".old").c_str(), 0755), 0);
  // A file inside keeps the folder from being removed as an empty one when the update clears away
  // a leftover ".old", so it is still in the way at the rename.
  write_file(exe + ".old/keep", "x");
  publish_list(entry(kNewBuild));
  publish_asset(kNewBuild);
  auto r = update();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, header + "📦 New build available\n📥 Downloading " + asset + "...\n" + kUpdated + "❌ replacing " +
                       exe + ": rename " + exe + " " + exe +
                       ".old: Is a directory\nIf the file is in a protected folder, re-run with administrator/sudo "
                       "rights\n" +
                       hint());
  // expect_unchanged() does not fit here, as the ".old" folder stays beside the executable. The
  // exact set of names still proves that the download was removed.
  EXPECT_TRUE(read_file(exe) == original);
  EXPECT_EQ(folder_entries(bin.path()), (std::set<std::string>{"tandaru", "tandaru.old"}));
}

TEST_F(UpdateTest, CheckOnlyComparesAndTellsByExitStatus) {
  struct Case {
    const char* what;
    int list_status;
    std::string list;
    int exit_code;
    std::string tail;
  };
  // The exit status alone tells a script the result: 0 for up to date, 3 for a newer build, 1 for
  // a failure. Unlike a failed update, a failed check prints no reinstall hint.
  const Case cases[] = {
      {"up to date", 200, entry(original), 0, "✅ Already on the latest published build - nothing to do.\n"},
      {"newer build", 200, entry(kNewBuild), 3, "📦 New build available\n💡 Run 'tandaru update' to install it.\n"},
      {"list missing", 404, "NoSuchKey", 1, "❌ fetching checksums.txt: HTTP 404 Not Found\n"},
      {"no entry", 200, std::string(64, 'a') + "  other-asset\n", 1,
       "❌ checksums.txt has no entry for " + asset + " - no published build for " + platform.os + "/" + platform.arch +
           "\n"},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    server.answer("GET", "/brisel-cli/dist/checksums.txt", c.list_status, c.list, "text/plain");
    publish_asset(kNewBuild);
    // A leftover of an earlier update stays: a check changes nothing.
    write_file(exe + ".old", "old");
    auto r = update({"update", "--check"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, header + c.tail) << c.what;
    auto requests = server.requests();
    // Exactly one request, for the list: the asset is not fetched even when a newer build is
    // found.
    ASSERT_EQ(requests.size(), 1u) << c.what;
    EXPECT_EQ(requests[0].path, "/brisel-cli/dist/checksums.txt") << c.what;
    EXPECT_TRUE(read_file(exe) == original) << c.what;
    EXPECT_EQ(folder_entries(bin.path()), (std::set<std::string>{"tandaru", "tandaru.old"})) << c.what;
    ::unlink((exe + ".old").c_str());
  }
}

TEST_F(UpdateTest, DownloadShowsALiveLineOnATerminalOnly) {
  // A build large enough to be shown in megabytes.
  const std::string big = kNewBuild + "#" + std::string(3 << 20, 'x') + "\n";
  publish_list(entry(big));
  publish_asset(big);
  // The carriage return goes to the start of the line and the escape sequence erases all of it, so
  // each progress update overwrites the last.
  const std::string line_start = "\r\033[2K  " + asset + "  ";
  struct Case {
    const char* what;
    std::map<std::string, std::string> extra_env;
    bool shown;
  };
  const Case cases[] = {
      {"terminal", {}, true},
      {"NO_COLOR", {{"NO_COLOR", "1"}}, false},
      {"dumb terminal", {{"TERM", "dumb"}}, false},
  };
  for (const auto& c : cases) {
    install_original();
    auto env = test::tool_env(runner.home());
    env["TANDARU_DIST_URL"] = server.url();
    env["TANDARU_INSTALLER_URL"] = "https://installer.test";
    // Applied last, so that a case can override a variable tool_env() has set, such as TERM.
    for (const auto& [k, v] : c.extra_env) env[k] = v;
    test::PtySession pty(exe, {"update"}, env);
    EXPECT_EQ(pty.wait_exit(std::chrono::seconds(30)), 0) << c.what << pty.output();
    const std::string& screen = pty.output();
    EXPECT_NE(screen.find("🔐 Checksum verified"), std::string::npos) << c.what << screen;
    // Compares two truth values, so a progress line that appears where it should not fails just
    // like a missing one.
    EXPECT_EQ(screen.find(line_start) != std::string::npos, c.shown) << c.what << screen;
    if (c.shown) {
      EXPECT_NE(screen.find(" / 3.0 MB  100%"), std::string::npos) << screen;
      // The line is cleared before the next message.
      EXPECT_NE(screen.find("\r\033[2K🔐 Checksum verified"), std::string::npos) << screen;
    }
    EXPECT_EQ(read_file(exe), big) << c.what;
  }

  // Piped: stderr stays empty and stdout exactly as without a terminal.
  install_original();
  // The list still names `big`, so this is a full download again, this time with both output
  // streams captured.
  auto piped = update();
  EXPECT_EQ(piped.exit_code, 0);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out, header + "📦 New build available\n" + updated_lines());
}

}  // namespace
}  // namespace tandaru
