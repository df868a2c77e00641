// The Windows spawner for real, under Windows or Wine: arguments that need
// every quoting rule reach a child unchanged, the program is found on PATH
// through PATHEXT, batch files are refused, and the folder, environment,
// standard input and both outputs work as on POSIX systems.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"

namespace tandaru {
namespace {

namespace sfs = std::filesystem;

// The folder of the test programs (argv_echo.exe, rundll32.exe).
const std::string kStubDir = TANDARU_WINDOWS_STUB_DIR;

// The folder name holds a non-ASCII letter, so paths that pass through it also test the conversion
// between UTF-8 and wide strings.
class TempFolder {
 public:
  TempFolder() {
    sfs::path base = sfs::temp_directory_path() / sfs::path(u8"tandaru-spawn-\u00e9-");
    for (int i = 0;; ++i) {
      m_path = base.native() + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(i);
      // create_directory returns false for an existing folder, so a leftover "-0" moves the loop
      // on to "-1".
      if (sfs::create_directory(m_path)) break;
    }
  }
  ~TempFolder() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    sfs::remove_all(m_path, ec);
  }
  std::string path() const { return fs::from_path(m_path); }

 private:
  sfs::path m_path;
};

// The stub folder goes in front, so its programs are found first. Path and PATH are one variable
// on Windows.
Env test_env() {
  Env env = Env::from_process();
  env.set("Path", kStubDir + ";" + env.get("PATH"));
  return env;
}

// Only the first output line is parsed, since argv_echo can write bulk bytes after its JSON. If
// the run fails, the result is null and raw stays as it was.
nlohmann::json run_echo(const Command& cmd, ProcessResult* raw = nullptr) {
  SystemProcessRunner runner(test_env());
  auto r = runner.run(cmd);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r) return {};
  if (raw != nullptr) *raw = *r;
  auto line = r->out.substr(0, r->out.find('\n'));
  return nlohmann::json::parse(line);
}

TEST(WindowsSpawn, HardArgumentsArriveUnchanged) {
  // Backslashes are special only before a quote. The two in a\\"b must be sent as five, doubled
  // plus one for the quote, and the last one of the Program Files path must be doubled before the
  // closing quote.
  const std::vector<std::string> args = {
      "",
      "plain",
      "two words",
      "\"",
      "\\",
      "trailing\\",
      "trailing two\\\\",
      "C:\\Program Files\\Tool\\",
      "quote \" inside",
      "\\\"",
      "a\\\\\"b",
      "\t",
      "line\nfeed",
      "\xc3\xa9t\xc3\xa9 \xe2\x9c\x85",
      "%PATH% & | < > ^",
      "--opt=va lue",
      "\"\"",
  };
  Command cmd;
  cmd.program = "argv_echo";  // found through PATH and PATHEXT
  cmd.args = args;
  cmd.out = Stream::kCapture;
  auto got = run_echo(cmd);
  EXPECT_EQ(got["argv"].get<std::vector<std::string>>(), args);
}

TEST(WindowsSpawn, FolderEnvironmentAndInput) {
  TempFolder dir;
  Command cmd;
  cmd.program = "argv_echo";
  cmd.cwd = dir.path();
  cmd.env = {{"ARGV_ECHO_ENV", "SECRET_TOKEN,GONE,path"}, {"ARGV_ECHO_STDIN", "1"}, {"SECRET_TOKEN", "s3cr\xc3\xa9t"}};
  cmd.unset_env = {"GONE"};
  // The child reads to the end of its input, so the runner must deliver everything and then close
  // the pipe.
  cmd.stdin_data = std::string("line one\nline two\n") + std::string(300000, 'x');
  cmd.out = Stream::kCapture;
  Env base = test_env();
  // GONE must exist in the runner's environment, or its absence in the child would prove nothing.
  base.set("GONE", "here");
  SystemProcessRunner runner(base);
  auto r = runner.run(cmd);
  ASSERT_TRUE(r) << r.error().message();
  auto got = nlohmann::json::parse(r->out);
  EXPECT_EQ(fs::from_path(sfs::path(fs::to_path(got["cwd"].get<std::string>()))), dir.path());
  EXPECT_EQ(got["env"]["SECRET_TOKEN"], "s3cr\xc3\xa9t");
  EXPECT_TRUE(got["env"]["GONE"].is_null());
  EXPECT_FALSE(got["env"]["path"].is_null());  // names ignore case on Windows
  EXPECT_EQ(got["stdin"], *cmd.stdin_data);
}

TEST(WindowsSpawn, BothOutputsDrainWithoutDeadlockAndExitCodesAreData) {
  Command cmd;
  cmd.program = "argv_echo";
  // The child writes all its error bytes before the extra output. A runner that drained standard
  // output first would leave both sides waiting.
  cmd.env = {{"ARGV_ECHO_ERR_BYTES", "1000000"}, {"ARGV_ECHO_OUT_BYTES", "1000000"}, {"ARGV_ECHO_EXIT", "7"}};
  cmd.out = Stream::kCapture;
  cmd.err = Stream::kCapture;
  ProcessResult r;
  run_echo(cmd, &r);
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.err, std::string(1000000, 'e'));
  // Counts what follows the JSON line: with the newline at index 50, 1000051 - 50 - 1 = 1000000.
  EXPECT_EQ(r.out.size() - r.out.find('\n') - 1, 1000000u);

  std::vector<std::string> lines;
  cmd.env = {{"ARGV_ECHO_OUT_BYTES", "3"}};
  cmd.err = Stream::kNull;
  cmd.out = Stream::kTee;
  cmd.out_lines = [&](std::string_view line) { lines.emplace_back(line); };
  run_echo(cmd);
  // The JSON and "ooo", which has no newline and must still arrive as a line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "ooo");
}

TEST(WindowsSpawn, FindsProgramsThroughPathextAndRefusesBatchFiles) {
  Env env = test_env();
  auto found = find_program("argv_echo", env);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->ends_with("argv_echo.exe")) << *found;
  EXPECT_TRUE(fs::is_absolute(*found));
  EXPECT_FALSE(find_program("no_such_program_here", env));

  TempFolder dir;
  std::ofstream(fs::to_path(fs::join(dir.path(), "tool.cmd"))) << "@echo should not run\r\n";
  // PATH is now this folder alone, so tool.cmd is the only candidate.
  env.set("PATH", dir.path());
  SystemProcessRunner runner(env);
  Command cmd;
  cmd.program = "tool";
  cmd.out = Stream::kCapture;
  auto r = runner.run(cmd);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("batch file"), std::string::npos) << r.error().message();

  cmd.program = "no_such_program_here";
  auto missing = runner.run(cmd);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"no_such_program_here\": executable file not found in %PATH%");
}

}  // namespace
}  // namespace tandaru
