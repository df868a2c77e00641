// The tool as a whole process: entry point, version, config file, help and
// command-line errors, completion scripts.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

namespace tandaru::test {
namespace {

TEST(Cli, VersionPrintsExactlyThreeLines) {
  ToolRunner t;
  for (const char* flag : {"-v", "--version"}) {
    auto r = t.run({flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(std::regex_match(r.out, std::regex("Tandaru CLI v\\S+\nCommit: [0-9a-f]{40}\n"
                                                   "Built: \\d{4}-\\d{2}-\\d{2}_\\d{2}:\\d{2}:\\d{2}\n")))
        << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, NoArgumentsPrintsRootHelp) {
  ToolRunner t;
  auto r = t.run({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("Tandaru CLI adalah command line interface untuk mengelola addon dan integrasi CI/CD\n", 0),
            0u);
  EXPECT_NE(r.out.find("\n  profile       Manage connection profiles\n"), std::string::npos) << r.out;
}

TEST(Cli, CommandLineErrorsAreReportedTwiceWithStatusOne) {
  ToolRunner t;
  auto r = t.run({"profile", "list", "-v"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  const std::string line = "Error: unknown shorthand flag: 'v' in -v\n";
  // The parser's line with the usage, then the entry point's line.
  EXPECT_EQ(r.err.rfind(line + "Usage:\n  tandaru profile list [flags]\n", 0), 0u) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line);

  auto unknown = t.run({"nosuch"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.err.find("Error: unknown command \"nosuch\" for \"tandaru\""), std::string::npos);
}

TEST(Cli, ConfigFileIsAnnouncedOnlyWhenRead) {
  ToolRunner t;
  auto none = t.run({"--version"});
  EXPECT_EQ(none.err, "");
  // The state folder is made by the first command that reaches a handler.
  EXPECT_EQ(file_mode(t.state_dir()), 0755);

  write_file(t.state_dir() + "/config.yaml", "client_secret: abc\nother: ignored\n");
  auto found = t.run({"--version"});
  EXPECT_EQ(found.err, "Using config file: " + t.state_dir() + "/config.yaml\n");

  // A broken file and a missing --config file are both ignored silently.
  write_file(t.state_dir() + "/config.yaml", "key: [unclosed\n");
  EXPECT_EQ(t.run({"--version"}).err, "");
  write_file(t.state_dir() + "/config.yaml", "client_secret: \"abc\n");
  EXPECT_EQ(t.run({"--version"}).err, "");
  for (std::string path : {t.home() + "/nope.yaml", std::string("/dev/zero")}) {
    auto ignored = t.run({"--config", path, "--version"});
    EXPECT_EQ(ignored.exit_code, 0) << path;
    EXPECT_EQ(ignored.err, "") << path;
  }

  TempDir other;
  write_file(other / "custom.yaml", "client_secret: x\n");
  auto custom = t.run({"--version", "--config", other / "custom.yaml"});
  EXPECT_EQ(custom.err, "Using config file: " + (other / "custom.yaml") + "\n");
}

TEST(Cli, HelpReadsNoConfigurationAndCreatesNothing) {
  ToolRunner t;
  for (const auto& argv : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"profile"}, {"auth", "x"}}) {
    auto r = t.run(argv);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(file_mode(t.state_dir()), -1);
}

TEST(Cli, UnknownHomeIsFatalUnlessConfigIsGiven) {
  ToolRunner t;
  t.set_env("HOME", "");
  auto r = t.run({"--version"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: $HOME is not defined\n");
  TempDir d;
  write_file(d / "c.yaml", "a: b\n");
  auto with_config = t.run({"--config", d / "c.yaml", "--version"});
  EXPECT_EQ(with_config.exit_code, 0);
}

TEST(Cli, HelpCommandShowsTheNamedCommand) {
  ToolRunner t;
  auto r = t.run({"help", "profile", "add"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("Add a new profile with connection details.\n\t\nExample:\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Usage:\n  tandaru profile add <name> <url> <sso-url> <realm> <client-id> [flags]\n"),
            std::string::npos);
}

// Loads the bash script into a real bash and asks it to complete a command line.
std::string bash_complete(ToolRunner& t, const std::string& line_words, int cword) {
  std::string script =
      "source <(\"$TOOL\" completion bash) || exit 3\n"
      "COMP_WORDS=(\"$TOOL\" " +
      line_words +
      ")\n"
      "COMP_CWORD=" +
      std::to_string(cword) +
      "\n"
      "_tandaru_complete\n"
      "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  t.set_env("TOOL", TANDARU_BIN);
  auto r = t.run_program("/bin/bash", {"-c", script});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

TEST(Cli, BashCompletionCompletesCommandsAndOptions) {
  ToolRunner t;
  EXPECT_EQ(bash_complete(t, "pro", 1), "profile\n");
  EXPECT_EQ(bash_complete(t, "profile ''", 2), "add\nedit\nlist\nremove\nshow\nuse\n");
  EXPECT_EQ(bash_complete(t, "profile edit x --s", 4), "--sso-url\n");
  EXPECT_EQ(bash_complete(t, "update --", 2), "--check\n--config\n--force\n--help\n");
  // Completion reads no configuration and makes no state folder.
  EXPECT_EQ(file_mode(t.state_dir()), -1);
}

TEST(Cli, CompletionScriptsForEveryShell) {
  ToolRunner t;
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    auto r = t.run({"completion", shell});
    EXPECT_EQ(r.exit_code, 0) << shell;
    EXPECT_NE(r.out.find("__complete"), std::string::npos) << shell;
  }
  auto syntax = t.run_program("/bin/bash", {"-n", "-c", t.run({"completion", "bash"}).out});
  EXPECT_EQ(syntax.exit_code, 0) << syntax.err;
}

// A copy of the executable alone in a folder is the standard installation:
// the defaults are built in, an installed defaults file or the user's config
// file lies over them, and only a config file is announced.
TEST(Cli, LoneExecutableCarriesItsDefaults) {
  ToolRunner t;
  t.set_env("TANDARU_DEFAULTS_FILE", std::nullopt);
  TempDir dir;
  std::filesystem::copy_file(TANDARU_BIN, dir / "tandaru");
  const std::string shipped_console = [] {
    std::smatch m;
    std::string text = read_file(std::string(TANDARU_SOURCE_DIR) + "/config/defaults.yaml");
    EXPECT_TRUE(std::regex_search(text, m, std::regex("\nconsole_url: (\\S+)\n")));
    return m[1].str();
  }();
  const std::string note = "Ensure addon template is available at: ";
  const std::string tail = "/brisel-cli/template/addons/main.zip\n";
  auto help = [&] { return t.run_program(dir / "tandaru", {"addon", "init", "--help"}); };

  auto builtin = help();
  EXPECT_EQ(builtin.exit_code, 0);
  EXPECT_NE(builtin.out.find(note + shipped_console + tail), std::string::npos) << builtin.out;
  EXPECT_EQ(builtin.err, "");
  auto version = t.run_program(dir / "tandaru", {"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.err, "");

  write_file(dir / "defaults.yaml", "console_url: http://127.0.0.1:7\n");
  auto installed = help();
  EXPECT_NE(installed.out.find(note + "http://127.0.0.1:7" + tail), std::string::npos) << installed.out;
  EXPECT_EQ(installed.err, "");

  write_file(t.state_dir() + "/config.yaml", "console_url: http://127.0.0.1:8\n");
  auto configured = help();
  EXPECT_NE(configured.out.find(note + "http://127.0.0.1:8" + tail), std::string::npos) << configured.out;
  EXPECT_EQ(configured.err, "Using config file: " + t.state_dir() + "/config.yaml\n");

  t.set_env("TANDARU_CONSOLE_URL", "http://127.0.0.1:9");
  EXPECT_NE(help().out.find(note + "http://127.0.0.1:9" + tail), std::string::npos);
}

// Printing the version or help needs no setting: no settings file is parsed
// and no library loaded on first use is loaded, also where an installed
// defaults file lies beside the executable.
TEST(Cli, VersionAndHelpLoadNoLibraryOnFirstUse) {
  if (!TANDARU_LAZY_LIBS_ACTIVE) GTEST_SKIP() << "this build links its libraries at start";
  ToolRunner t;
  TempDir dir;
  write_file(dir / "defaults.yaml", "deployment_repo: ssh://git@deploy.example.test/x.git\n");
  t.set_env("TANDARU_DEFAULTS_FILE", dir / "defaults.yaml");
  // The dynamic loader names every library it loads.
  t.set_env("LD_DEBUG", "files");
  const std::regex lazy_library("lib(curl|pq|zip|cpp-httplib|crypto|ssl|z|fyaml)\\.so");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-v"}, {"--help"}, {"deployment"}, {"profile", "add", "-h"}}) {
    auto r = t.run(args);
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_NE(r.err.find("calling init"), std::string::npos) << "no loader trace";
    EXPECT_FALSE(std::regex_search(r.err, lazy_library)) << args[0] << "\n" << r.err;
  }
  // A help text built from a setting reads the defaults file then.
  auto help = t.run({"deployment", "init", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Note: You must have access to ssh://git@deploy.example.test/x.git\n"), std::string::npos)
      << help.out;
  EXPECT_TRUE(std::regex_search(help.err, std::regex("libfyaml\\.so")));
}

// A library loaded on first use that is missing or unusable ends the command
// with status 127 and names the package to install.
TEST(Cli, MissingLibraryNamesItsPackage) {
  if (!TANDARU_LAZY_LIBS_ACTIVE) GTEST_SKIP() << "this build links its libraries at start";
  ToolRunner t;
  TempDir libs;
  std::filesystem::copy_file(TANDARU_DECOY_LIBRARY, libs / "libcurl.so.4");
  t.set_env("LD_LIBRARY_PATH", libs.path());
  t.set_env("TANDARU_DIST_URL", "http://127.0.0.1:9");
  auto r = t.run({"update"});
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_TRUE(
      std::regex_match(r.err, std::regex("tandaru: cannot load curl_\\w+ from libcurl\\.so\\.4: .*undefined symbol.*"
                                         " \\(install the Debian package libcurl4\\)\n")))
      << r.err;
}

// The first call into a library loaded on first use fills every entry of that
// library, so later calls (a signal handler's among them) do no loader work;
// the entries of the other libraries stay as they were. dlsym lookups show in
// the loader's binding trace without a symbol version.
TEST(Cli, FirstCallIntoALibraryFillsAllItsEntries) {
  if (!TANDARU_LAZY_LIBS_ACTIVE) GTEST_SKIP() << "this build links its libraries at start";
  ToolRunner t;
  t.set_env("TANDARU_DIST_URL", "http://127.0.0.1:9");
  t.set_env("LD_DEBUG", "bindings");
  auto r = t.run({"update"});
  EXPECT_EQ(r.exit_code, 1);
  // Only called when curl refuses an option, which the update does not meet.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("normal symbol `curl_easy_option_by_id'\n")));
  EXPECT_FALSE(std::regex_search(r.err, std::regex("`PQ\\w+'")));
}

// The trampolines carry call-frame information: a debugger stopped in the
// loader walks the stack up to main.
TEST(Cli, StackUnwindsThroughTheLoader) {
  if (!TANDARU_LAZY_LIBS_ACTIVE) GTEST_SKIP() << "this build links its libraries at start";
  if (!std::filesystem::exists("/usr/bin/gdb")) GTEST_SKIP() << "gdb is not installed";
  ToolRunner t;
  t.set_env("TANDARU_DIST_URL", "http://127.0.0.1:9");
  auto r = t.run_program("/usr/bin/gdb", {"-nx", "-q", "-batch", "-ex", "break tandaru_lazy_resolve", "-ex", "run",
                                          "-ex", "bt", "--args", TANDARU_BIN, "update"});
  ASSERT_NE(r.out.find("#0  tandaru_lazy_resolve"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n#\\d+ +0x[0-9a-f]+ in main \\(")) ||
              std::regex_search(r.out, std::regex("in __libc_start_call_main")))
      << r.out;
  EXPECT_EQ(r.out.find("Backtrace stopped"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tandaru::test
