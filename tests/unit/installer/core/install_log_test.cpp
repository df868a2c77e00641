/*
 * Checks the log file that a run leaves in the installation's `logs` folder. Text is held back
 * until open() names the folder, then written as it arrives, with colours removed and secrets
 * masked; opening also deletes the oldest logs. Two tests drive the log directly with fixed times,
 * and the last goes through execute() to compare the screen with the file.
 */
#include "installer/core/install_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "installer/installer.hpp"
#include "installer/modes/maintenance.hpp"
#include "support/temp_dir.hpp"
#include "unit/installer/fixture.hpp"

namespace tandaru::installer {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;

// Sorted, because a directory is listed in no particular order. With the error code, a folder that
// cannot be opened gives an empty list and no exception.
std::vector<std::string> logs_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : sfs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What was printed before the folder was accepted is kept and written
// first; from then on every text is in the file at once (the Ctrl+C
// watcher ends the process without flushing anything). Secrets are masked,
// colours dropped, and the file is the owner's alone.
TEST(InstallLog, KeepsEarlyLinesWritesAsItGoesAndMasks) {
  test::TempDir dir;
  std::vector<std::string> secrets{"s3cret-pw"};
  // The callback reads the vector in place, so the vector has to be declared before the log and
  // outlive it.
  InstallLog log([&secrets] { return secrets; });
  log.text("\033[36mSetup: 6 steps\033[0m\n");
  EXPECT_FALSE(sfs::exists(dir / "logs"));
  // 14 July 2025, 13:05:09 in UTC, which becomes `20250714T130509Z` in the file name.
  const auto stamp = std::chrono::sys_days{std::chrono::year{2025} / 7 / 14} + 13h + 5min + 9s;
  ASSERT_TRUE(log.open(dir.path(), stamp));
  EXPECT_EQ(log.path(), dir / "logs/build-tandaru-20250714T130509Z.log");
  EXPECT_EQ(test::file_mode(log.path()), 0600);
  EXPECT_EQ(test::read_file(log.path()), "Setup: 6 steps\n");

  log.text("password is s3cret-pw, twice: s3cret-pw\n");
  Command cmd;
  cmd.program = "docker";
  cmd.args = {"login", "-u", "s3cret-pw"};
  cmd.cwd = dir.path();
  ProcessResult failed;
  failed.exit_code = 1;
  failed.err = "denied for s3cret-pw";
  // A failed command is logged with its error output, and 1500 ms is shown as `1.5 s`. The folder
  // is added to the command line because cwd is set; `docker info` below has none.
  log.command(cmd, failed, 1500ms);
  ProcessResult ok;
  // This text must not reach the file: a command that worked leaves only its line, status and
  // time.
  ok.out = "captured s3cret-pw output of a command that worked";
  Command info;
  info.program = "docker";
  info.args = {"info"};
  log.command(info, ok, 20ms);
  EXPECT_EQ(test::read_file(log.path()),
            "Setup: 6 steps\n"
            "password is ********, twice: ********\n"
            "$ docker login -u ********   (in " +
                dir.path() +
                ")\n"
                "  -> exit status 1 after 1.5 s\n"
                "  stderr:\n"
                "denied for ********\n"
                "$ docker info\n"
                "  -> exit status 0 after 0.0 s\n");

  // A second run in the same second gets its own file.
  InstallLog again([] { return std::vector<std::string>{}; });
  // The same stamp gives the same name, so `-2` is added and the first log is kept.
  ASSERT_TRUE(again.open(dir.path(), stamp));
  EXPECT_EQ(again.path(), dir / "logs/build-tandaru-20250714T130509Z-2.log");
}

TEST(InstallLog, KeepsTheLastTenLogs) {
  test::TempDir dir;
  sfs::create_directories(dir / "logs");
  // Twelve old logs and the new one make 13. Ten are kept, so 1 to 3 January go and the 4th comes
  // first. `notes.txt` is neither counted nor deleted, which gives 11 names.
  for (int day = 1; day <= 12; ++day) {
    test::write_file(dir / fmt::format("logs/build-tandaru-202501{:02}T000000Z.log", day), "old");
  }
  test::write_file(dir / "logs/notes.txt", "the user's");
  InstallLog log([] { return std::vector<std::string>{}; });
  ASSERT_TRUE(log.open(dir.path(), std::chrono::sys_days{std::chrono::year{2025} / 2 / 1}));
  auto names = logs_in(dir / "logs");
  ASSERT_EQ(names.size(), 11u);
  EXPECT_EQ(names.front(), "build-tandaru-20250104T000000Z.log");
  EXPECT_EQ(names[9], "build-tandaru-20250201T000000Z.log");
  EXPECT_EQ(names.back(), "notes.txt");
}

// A maintenance mode logs into the installation's logs/: the screen shows
// the secrets a mode prints, the log does not; a failure points to the log.
TEST(InstallLog, AModeLogsItsRunAndAFailurePointsToTheLog) {
  testing::InstallerFixture f;
  // The two secrets come from different places, one from this file and one from the options, and
  // both have to be masked.
  test::write_file(f.dir / ".env", "NGINX_DOMAIN=tandaru.localhost\nKEYCLOAK_ADMIN_PASSWORD=kc-admin-pw\n");
  f.s().options.update_image = true;
  f.s().options.harbor_password = "harbor-pw";
  // Replaces the real mode but still begins with start_mode(), then prints, runs a command and
  // fails.
  f.s().ops.update_image = [](Session& s) -> Status {
    auto mode = start_mode(s);
    if (!mode) return mode.error();
    s.term.infof("admin password kc-admin-pw, registry harbor-pw\n");
    Command pull;
    pull.program = "docker";
    pull.args = {"compose", "pull"};
    (void)s.runner().run(pull);
    return fail("pull failed for harbor-pw");
  };
  EXPECT_EQ(execute(f.s(), true), 1);
  auto names = logs_in(f.dir / "logs");
  ASSERT_EQ(names.size(), 1u);
  const std::string path = f.dir / ("logs/" + names[0]);
  const std::string logged = test::read_file(path);
  EXPECT_EQ(logged,
            "admin password ********, registry ********\n"
            "$ docker compose pull\n"
            "  -> exit status 0 after 0.0 s\n"
            "pull failed for ********\n"
            "The log of this run: " +
                path + "\n");
  // The screen keeps the secrets readable and leaves out the command lines, which go to the log
  // alone.
  EXPECT_EQ(f.out.str(),
            "admin password kc-admin-pw, registry harbor-pw\n"
            "pull failed for harbor-pw\n"
            "The log of this run: " +
                path + "\n");
}

}  // namespace
}  // namespace tandaru::installer
