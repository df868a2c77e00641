/*
 * Checks how local default domains get into the hosts file, from choosing the names to appending
 * the line. The first tests cover the pure functions: which domains are still defaults, which of
 * them a hosts text lacks, and how path and line are built. The step tests then run the check and
 * the registration on a session with temporary files, directly on Linux and through a recorded
 * PowerShell command with the platform switched to Windows. A hosts file that can't be changed
 * leads to a warning with the line to add by hand, never to a failed step.
 */
#include "installer/machine/hosts_file.hpp"

#include <gtest/gtest.h>

#include "installer/core/session.hpp"
#include "unit/installer/fixture.hpp"

namespace tandaru::installer {
namespace {

using testing::InstallerFixture;
using Strings = std::vector<std::string>;

// A domain counts as a local default when .env leaves it out, leaves it empty or repeats the
// example's value. With shop.example.org in .env only minio.app.test remains. Example values that
// are no plain host name are dropped as well: an unresolved ${APP}, a name with a port, or one
// with quotes that could break out of the PowerShell command.
TEST(Hosts, DefaultLocalDomains) {
  const EnvValues example{{"NGINX_DOMAIN", "app.test"}, {"MINIO_DOMAIN", "minio.app.test"}};
  struct Case {
    EnvValues env;
    EnvValues example;
    Strings want;
  } cases[] = {
      {{}, example, {"app.test", "minio.app.test"}},
      {{{"NGINX_DOMAIN", ""}, {"MINIO_DOMAIN", "minio.app.test"}}, example, {"app.test", "minio.app.test"}},
      {{{"NGINX_DOMAIN", "shop.example.org"}}, example, {"minio.app.test"}},
      {{{"NGINX_DOMAIN", "a.org"}, {"MINIO_DOMAIN", "b.org"}}, example, {}},
      {{}, {{"NGINX_DOMAIN", "${APP}"}, {"MINIO_DOMAIN", "minio.app.test:9000"}}, {}},
      {{}, {{"NGINX_DOMAIN", "x';calc;'"}, {"MINIO_DOMAIN", "m.test"}}, {"m.test"}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(default_local_domains(c.env, c.example), c.want);
}

TEST(Hosts, MissingDomains) {
  const Strings domains{"app.test", "minio.app.test"};
  struct Case {
    std::string hosts;
    Strings want;
  } cases[] = {
      {"", domains},
      {"127.0.0.1 localhost\n::1 localhost\n", domains},
      {"127.0.0.1 other APP.Test minio.app.test\n", {}},
      {"127.0.0.1\tapp.test\r\n10.0.0.1 x minio.app.test # note\n", {}},
      {"127.0.0.1 localhost # app.test minio.app.test\n", domains},
      {"app.test\n127.0.0.1\n", domains},
      {"#127.0.0.1 app.test\n127.0.0.1 minio.app.test", {"app.test"}},
  };
  for (const auto& c : cases) EXPECT_EQ(missing_hosts_domains(c.hosts, domains), c.want) << c.hosts;
}

TEST(Hosts, WindowsPath) {
  // An empty SystemRoot falls back to the usual Windows folder.
  EXPECT_EQ(windows_hosts_file_path(""), "C:\\Windows\\System32\\drivers\\etc\\hosts");
  EXPECT_EQ(windows_hosts_file_path("D:\\WIN"), "D:\\WIN\\System32\\drivers\\etc\\hosts");
  EXPECT_EQ(hosts_line({"a.test", "b.test"}), "127.0.0.1 a.test b.test # tandaru-cli");
}

// Points the step at a hosts file in the temporary folder, so that the machine's own file stays
// untouched. The example file makes both domains local defaults until a test writes an .env.
struct HostsFixture : InstallerFixture {
  // The initializer uses dir, which is ready because the base class is constructed first.
  std::string hosts = dir / "etc-hosts";
  HostsFixture() {
    ctx.settings = Settings(Env(), {{"hosts_file", hosts}}, {});
    test::write_file(dir / ".env.example", "NGINX_DOMAIN=app.test\nMINIO_DOMAIN=minio.app.test\n");
  }
};

TEST(HostsStep, AppendsOneLineForTheMissingDefaults) {
  struct Case {
    std::string env;
    std::string before;
    std::string after;
  } cases[] = {
      {"", "127.0.0.1 localhost\n", "127.0.0.1 localhost\n127.0.0.1 app.test minio.app.test # tandaru-cli\n"},
      // No final line feed: the entry still gets a line of its own.
      {"", "127.0.0.1 localhost", "127.0.0.1 localhost\n127.0.0.1 app.test minio.app.test # tandaru-cli\n"},
      {"", "", "127.0.0.1 app.test minio.app.test # tandaru-cli\n"},
      {"", "127.0.0.1 APP.TEST\n", "127.0.0.1 APP.TEST\n127.0.0.1 minio.app.test # tandaru-cli\n"},
      // A domain of the user's own is never written.
      {"NGINX_DOMAIN=shop.example.org\n", "", "127.0.0.1 minio.app.test # tandaru-cli\n"},
  };
  for (const auto& c : cases) {
    HostsFixture f;
    // An empty text means no .env at all, which leaves both domains at their defaults.
    if (!c.env.empty()) test::write_file(f.dir / ".env", c.env);
    test::write_file(f.hosts, c.before);
    EXPECT_EQ(*hosts_entries_done(f.s()), false);
    ASSERT_TRUE(register_hosts_entries(f.s()));
    EXPECT_EQ(test::read_file(f.hosts), c.after);
    EXPECT_NE(f.out.str().find("Hosts file updated: 127.0.0.1 "), std::string::npos) << f.out.str();
    EXPECT_EQ(f.out.str().find("UAC"), std::string::npos);
    // On this platform the file is written directly, without any process or elevation prompt.
    EXPECT_TRUE(f.runner->commands.empty());
    // Done now: a second run changes nothing.
    EXPECT_EQ(*hosts_entries_done(f.s()), true);
    ASSERT_TRUE(register_hosts_entries(f.s()));
    EXPECT_EQ(test::read_file(f.hosts), c.after);
  }
  // Nothing pending: no output at all.
  HostsFixture f;
  // Both domains are the user's own, so the step has nothing to register, although no hosts file
  // exists here.
  test::write_file(f.dir / ".env", "NGINX_DOMAIN=a.org\nMINIO_DOMAIN=b.org\n");
  EXPECT_EQ(*hosts_entries_done(f.s()), true);
  ASSERT_TRUE(register_hosts_entries(f.s()));
  EXPECT_EQ(f.out.str(), "");
}

TEST(HostsStep, AnUnwritableHostsFileOnlyWarns) {
  HostsFixture f;
  // The parent folder does not exist, so opening fails even when the tests run as root, whom file
  // permissions would not stop. The settings are built again because the constructor stored the
  // old path.
  f.hosts = f.dir / "missing/hosts";
  f.ctx.settings = Settings(Env(), {{"hosts_file", f.hosts}}, {});
  // The step still reports success: the installation can go on, and the user gets the exact line
  // to add.
  ASSERT_TRUE(register_hosts_entries(f.s()));
  EXPECT_EQ(f.out.str(),
            "Domains app.test, minio.app.test are still the local defaults - registering them in the hosts file so "
            "they resolve to this machine.\n"
            "Could not update the hosts file: open " +
                f.hosts +
                ": No such file or directory\n"
                "Continuing - add this line to " +
                f.hosts +
                " manually (admin/root required):\n"
                "    127.0.0.1 app.test minio.app.test # tandaru-cli\n");
}

// Exit status 1 is an elevated append that failed. With 0 the command claims success, but the
// runner only records it and no file changes, so the step has to notice by looking at the hosts
// file again.
TEST(HostsStep, WindowsFlowWarnsWhenTheElevatedAppendFailsOrDoesNotTakeEffect) {
  for (int exit_code : {1, 0}) {
    HostsFixture f;
    f.s().seams.platform = Platform::kWindows;
    // On Windows the path comes from SystemRoot; the hosts_file setting of the fixture plays no
    // part in the expected messages.
    f.ctx.env.set("SystemRoot", f.dir / "win");
    f.runner->exit_code = exit_code;
    ASSERT_TRUE(register_hosts_entries(f.s()));
    ASSERT_EQ(f.runner->commands.size(), 1u);
    const Command& cmd = f.runner->commands[0];
    EXPECT_EQ(cmd.program, "powershell");
    ASSERT_EQ(cmd.args.size(), 3u);
    // The quotes are doubled because the append command is itself inside a single-quoted argument
    // of the outer command.
    EXPECT_NE(cmd.args[2].find("''127.0.0.1 app.test minio.app.test # tandaru-cli''"), std::string::npos);
    // Empty input, not inherited input, so the child process can't consume what the user types for
    // later questions.
    EXPECT_EQ(cmd.stdin_data, std::optional<std::string>(""));
    EXPECT_EQ(cmd.out, Stream::kNull);
    // On Linux the backslashes are ordinary characters, so this is one odd file name directly in
    // the temporary folder, and no such file exists.
    const std::string path = f.dir / "win\\System32\\drivers\\etc\\hosts";
    EXPECT_EQ(f.out.str(),
              "Domains app.test, minio.app.test are still the local defaults - registering them in the hosts file "
              "so they resolve to this machine.\n"
              "An admin (UAC) prompt will appear - please approve it.\n"
              "(A separate elevated PowerShell window may flash briefly - it appends the entry and closes itself.)\n"
              "Could not update the hosts file: " +
                  std::string(exit_code == 1 ? "exit status 1" : "the entry did not take effect") +
                  "\n"
                  "Continuing - add this line to " +
                  path +
                  " manually (admin/root required):\n"
                  "    127.0.0.1 app.test minio.app.test # tandaru-cli\n");
  }
}

}  // namespace
}  // namespace tandaru::installer
