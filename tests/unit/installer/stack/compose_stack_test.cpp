/*
 * Tests the functions that drive docker compose for a stack: reading its project name, stopping
 * stacks of the same name from other folders, checking published ports, and pulling, starting and
 * stopping services. Many tests give the fixture's runner canned answers through script(), call
 * one function, then compare its result, the printed text and the recorded command lines. Commands
 * pile up in the runner, so a test clears them before it counts those of a later call. Port tests
 * open real loopback sockets, and the symlink test starts a stub process to see the folder and
 * environment it receives.
 */
#include "installer/stack/compose_stack.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "installer/core/steps.hpp"
#include "installer/stack/external_services.hpp"
#include "unit/installer/fixture.hpp"
#include "unit/installer/stub_session.hpp"

namespace tandaru::installer {
namespace {

using testing::InstallerFixture;

// Answers `docker` commands by their leading arguments; the first matching
// rule wins, anything else succeeds silently.
struct Rule {
  // The defaults describe a command that succeeds and prints nothing, so a brace list may stop
  // early: {{"compose", "up"}, "", 1} is a failure with empty stderr.
  Rule(std::vector<std::string> p, std::string o = "", int e = 0, std::string er = "")
      : prefix(std::move(p)), out(std::move(o)), exit(e), err(std::move(er)) {}
  // Compared with the arguments alone, without the program name. A short prefix also catches
  // longer commands: {"compose", "config"} answers "compose config --services" too.
  std::vector<std::string> prefix;
  std::string out;
  int exit;
  std::string err;
};

// A second call replaces the earlier rules as a whole but leaves the commands recorded so far in
// place.
void script(InstallerFixture& f, std::vector<Rule> rules) {
  // The rules are captured by value because the runner calls this lambda long after script() has
  // returned.
  f.runner->respond = [rules](const Command& cmd) {
    ProcessResult r;
    for (const auto& rule : rules) {
      // This test has to come first: std::equal reads as many arguments as the prefix has words,
      // so a shorter command would be read past its end.
      if (rule.prefix.size() > cmd.args.size()) continue;
      if (!std::equal(rule.prefix.begin(), rule.prefix.end(), cmd.args.begin())) continue;
      r.out = rule.out;
      r.err = rule.err;
      r.exit_code = rule.exit;
      break;
    }
    return r;
  };
}

// Puts the program in front of its arguments, so that one comparison covers the whole command line
// and the order of the calls.
std::vector<std::vector<std::string>> argvs(const InstallerFixture& f) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : f.runner->commands) {
    std::vector<std::string> argv{c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    out.push_back(argv);
  }
  return out;
}

// A socket listening on `addr` ("127.0.0.1" or "::1"), port 0 unless given.
class Listener {
 public:
  // Opens, binds and listens in that order, then asks the kernel for the port it chose, because
  // port 0 names none. The port stays busy for as long as the object lives.
  explicit Listener(const std::string& addr, uint16_t port = 0) {
    // A colon occurs in IPv6 addresses such as "::1" but not in dotted IPv4 ones, so it is enough
    // to pick the address family.
    const bool v6 = addr.find(':') != std::string::npos;
    m_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    // Large enough and suitably aligned for either address family. Zeroing it also clears the
    // fields that the branches below leave unset.
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
    // does not allow. A failed bind therefore marks the test as failed, and the constructor still
    // runs on.
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << addr;
    EXPECT_EQ(::listen(m_fd, 1), 0);
    // len goes in as the size of the address and comes back as the size written, and ss is
    // overwritten with the bound address and the real port.
    EXPECT_EQ(::getsockname(m_fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    m_port =
        ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Listener() { ::close(m_fd); }
  // A copy would hold the same descriptor, and the second destructor would close it again, perhaps
  // after the number had been given to another file.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::string port() const { return std::to_string(m_port); }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

// A port nobody listens on: bound once to port 0, then released.
std::string free_port() { return Listener("127.0.0.1").port(); }

// Runs the test in `dir` and returns to the former folder afterwards.
class InFolder {
 public:
  // The old folder is saved in the initialiser list, which runs before the body changes the
  // folder.
  explicit InFolder(const std::string& dir) : m_old(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  // Runs on an early return from a failed ASSERT as well, so later tests in the process start in
  // the former folder.
  ~InFolder() { std::filesystem::current_path(m_old); }

 private:
  std::filesystem::path m_old;
};

TEST(ComposeProjectName, TopLevelNameElseTheFolderNameLowerCased) {
  // The first three names are taken from an unindented "name:" line, without quotes, trailing
  // blanks or a carriage return. In the last two the name is indented under a service or commented
  // out, so the folder MyStack gives "mystack".
  struct Case {
    std::string compose;
    std::string want;
  } cases[] = {
      {"name: tandaru-local\nservices:\n", "tandaru-local"},
      {"services:\n  x:\n    image: y\nname:   \"quoted\"  \r\n", "quoted"},
      {"name: 'single'\n", "single"},
      {"services:\n  app:\n    name: inner\n", "mystack"},
      {"# name: commented\n", "mystack"},
  };
  for (const auto& c : cases) {
    InstallerFixture f;
    std::filesystem::create_directory(f.dir / "MyStack");
    // With the trailing slash the path's last component is empty, so the two fallback cases also
    // show that the folder name is still found.
    f.s().options.dir = f.dir / "MyStack/";
    test::write_file(f.dir / "MyStack/docker-compose.yml", c.compose);
    auto name = compose_project_name(f.s());
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, c.want) << c.compose;
  }

  InstallerFixture f;
  std::filesystem::create_directory(f.dir / "Dot.Stack");
  test::write_file(f.dir / "Dot.Stack/docker-compose.yml", "services: {}\n");
  // Declared after the fixture and so destroyed before it: the process has left the folder by the
  // time the fixture is torn down.
  InFolder here(f.dir / "Dot.Stack");
  f.s().options.dir = ".";
  // The path "." carries no usable name, so the real folder has to be worked out first. The dot
  // inside "Dot.Stack" is kept and the letters are lowered.
  EXPECT_EQ(compose_project_name(f.s()).value_or(""), "dot.stack");

  // Without a compose file to read the result is an error, not the folder name "missing".
  f.s().options.dir = f.dir / "missing";
  EXPECT_FALSE(compose_project_name(f.s()));
}

TEST(OldStack, ConflictsAreOtherFoldersWithTheSameName) {
  InstallerFixture f;
  test::write_file(f.dir / "docker-compose.yml", "name: td\n");
  std::string own = f.dir / "docker-compose.yml";
  std::string upper = own;
  // The cast to unsigned char is needed because toupper is undefined for negative char values,
  // which bytes above 127 can be.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Becomes a path in the own folder once "./sub/.." is folded away, so a plain text comparison
  // would miss it.
  std::string override_file = f.dir / "./sub/../docker-compose.override.yml";
  // Two of the five entries are conflicts. The first is the own file in another letter case, the
  // third names the own override as its second file, and the fourth has another project name. That
  // leaves /srv/old and /srv/b, in listing order.
  nlohmann::json listing = nlohmann::json::array({
      {{"Name", "td"}, {"Status", "running(3)"}, {"ConfigFiles", upper}},
      {{"Name", "td"}, {"Status", "exited(1)"}, {"ConfigFiles", "/srv/old/docker-compose.yml"}},
      {{"Name", "td"}, {"Status", "running(1)"}, {"ConfigFiles", "/srv/x/docker-compose.yml, " + override_file}},
      {{"Name", "other"}, {"Status", "running(1)"}, {"ConfigFiles", "/srv/other/docker-compose.yml"}},
      {{"Name", "td"}, {"Status", "running(2)"}, {"ConfigFiles", "/srv/b/docker-compose.yml,/srv/b/extra.yml"}},
  });
  script(f, {{{"compose", "ls"}, listing.dump()}});

  auto conflicts = old_stack_conflicts(f.s());
  ASSERT_TRUE(conflicts) << conflicts.error().message();
  ASSERT_EQ(conflicts->size(), 2u);
  EXPECT_EQ((*conflicts)[0].config_files, "/srv/old/docker-compose.yml");
  EXPECT_EQ((*conflicts)[1].status, "running(2)");
  // The fallback is the opposite of the wanted value, so an error from the check fails this line
  // as well.
  EXPECT_EQ(old_stack_gone(f.s()).value_or(true), false);

  f.runner->commands.clear();
  ASSERT_TRUE(stop_old_stack(f.s()));
  auto ran = f.runner->commands;
  // One fresh listing, then one "down" for each of the two conflicts.
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0].args, (std::vector<std::string>{"compose", "ls", "--all", "--format", "json"}));
  EXPECT_EQ(ran[0].cwd, f.dir.path());
  // "down" finds the stack by its project name through -p and needs no compose file. Both calls
  // look alike because the conflicts share the name "td".
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(ran[i].program, "docker");
    EXPECT_EQ(ran[i].args, (std::vector<std::string>{"compose", "-p", "td", "down", "--remove-orphans"}));
    EXPECT_EQ(ran[i].cwd, "");  // the installer's own folder
  }
  EXPECT_EQ(f.out.str(),
            "Stopping old stack td (config: /srv/old/docker-compose.yml)...\n"
            "Stopping old stack td (config: /srv/b/docker-compose.yml,/srv/b/extra.yml)...\n");

  // Only the own stack: nothing to do.
  script(f, {{{"compose", "ls"}, nlohmann::json::array({listing[0]}).dump()}});
  EXPECT_EQ(old_stack_gone(f.s()).value_or(false), true);
}

// A working folder reached through a symbolic link: compose lists the own
// stack by the link or by the real path (as its $PWD told it), in any letter
// case, alone or with the override; none of these is stopped, while a stack
// of the same name from another folder still is. Run through the recording
// docker stub, which also shows the folder compose is told by $PWD.
TEST(OldStack, AFolderReachedThroughASymlinkIsNeverStopped) {
  namespace sfs = std::filesystem;
  testing::StubSession t;
  sfs::create_directories(t.dir / "real/td");
  sfs::create_directories(t.dir / "other/td");
  sfs::create_directory_symlink(t.dir / "real", t.dir / "link");
  test::write_file(t.dir / "real/td/docker-compose.yml", "name: td\n");
  // canonical() resolves links in the temporary folder's own path too. The working folder that the
  // stub reports is compared with this below, so it must hold no link.
  const std::string real = sfs::canonical(t.dir / "real/td").string();
  const std::string link = t.dir / "link/td";
  std::string upper = real + "/docker-compose.yml";
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string other = t.dir / "other/td/docker-compose.yml";

  struct Case {
    std::string dir;  // --dir as given
    std::string config_files;
  } cases[] = {
      {link, real + "/docker-compose.yml"},
      {link, link + "/docker-compose.yml"},
      {link, real + "/docker-compose.yml," + real + "/docker-compose.override.yml"},
      {link, link + "/./docker-compose.override.yml"},
      {link, upper},
      {real, link + "/docker-compose.yml"},
      {link + "/", real + "/docker-compose.yml"},
  };
  for (const auto& c : cases) {
    // The stub's log outlives a round, so it is removed to make the call count below cover this
    // case alone.
    sfs::remove(t.log);
    Env env = t.ctx.env;
    // Names the variable whose value the stub is to record with each call. It is read back below
    // as calls[0]["env"]["PWD"].
    env.set("TANDARU_STUB_ENV", "PWD");
    env.set("PWD", "/stale/installer/folder");
    // A new runner is built after the changes to env so that it starts the stub with them.
    t.ctx.runner = std::make_shared<SystemProcessRunner>(env);
    t.s().options.dir = c.dir;
    t.out.str("");
    const nlohmann::json listing = nlohmann::json::array({
        {{"Name", "td"}, {"Status", "running(9)"}, {"ConfigFiles", c.config_files}},
        {{"Name", "td"}, {"Status", "exited(1)"}, {"ConfigFiles", other}},
    });
    // The listing alone has a rule. The "down" call relies on the stub answering an unlisted
    // command with success.
    test::write_file(
        t.script,
        nlohmann::json{
            {"rules", {{{"program", "docker"}, {"args_prefix", {"compose", "ls"}}, {"stdout", listing.dump()}}}}}
            .dump());
    ASSERT_TRUE(stop_old_stack(t.s())) << c.config_files;
    auto calls = t.calls();
    // One listing and one "down": a third call would mean that the own stack was being stopped
    // too.
    ASSERT_EQ(calls.size(), 2u) << c.config_files;
    EXPECT_EQ(calls[0]["args"], nlohmann::json({"compose", "ls", "--all", "--format", "json"}));
    // compose learns the folder by the path it was given, not by a stale $PWD.
    std::string want_pwd = c.dir;
    // The last case passes the link with a trailing slash, and the expected PWD is the same path
    // without it.
    if (want_pwd.back() == '/') want_pwd.pop_back();
    EXPECT_EQ(calls[0]["env"]["PWD"], want_pwd);
    // The working folder is reported with links resolved, while PWD above keeps the spelling given
    // in --dir. The two differ whenever the case goes through the link.
    EXPECT_EQ(calls[0]["cwd"], real);
    EXPECT_EQ(calls[1]["args"], nlohmann::json({"compose", "-p", "td", "down", "--remove-orphans"})) << c.config_files;
    EXPECT_EQ(t.out.str(), "Stopping old stack td (config: " + other + ")...\n");

    // The second script lists the own stack alone, so the check has to find nothing in the way for
    // the same spelling of the path.
    test::write_file(t.script, nlohmann::json{{"rules",
                                               {{{"program", "docker"},
                                                 {"args_prefix", {"compose", "ls"}},
                                                 {"stdout", nlohmann::json::array({listing[0]}).dump()}}}}}
                                   .dump());
    EXPECT_EQ(old_stack_gone(t.s()).value_or(false), true) << c.config_files;
  }
}

TEST(OldStack, StopEndsAtTheFirstFailure) {
  InstallerFixture f;
  test::write_file(f.dir / "docker-compose.yml", "name: td\n");
  // These entries have no "Status" member, and the stop still goes ahead: a listing without it is
  // accepted.
  nlohmann::json listing = nlohmann::json::array({{{"Name", "td"}, {"ConfigFiles", "/a/docker-compose.yml"}},
                                                  {{"Name", "td"}, {"ConfigFiles", "/b/docker-compose.yml"}}});
  // The failing "down" prints nothing to stderr, so the message is the bare exit status with no
  // colon after it.
  script(f, {{{"compose", "ls"}, listing.dump()}, {{"compose", "-p"}, "", 1}});
  auto st = stop_old_stack(f.s());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 1");
  // The listing and the "down" for /a. The stack in /b is not tried once the first one fails.
  EXPECT_EQ(f.runner->commands.size(), 2u);
}

TEST(OldStack, AnInvalidListingFailsTheCheck) {
  // "{}" is valid JSON but gets the same message as unreadable text, since an array is required.
  // In the last case the command itself fails, and its stderr is trimmed and put behind the exit
  // status.
  struct Case {
    std::string out;
    int exit;
    std::string err;
    std::string want;
  } cases[] = {
      {"not json", 0, "", "cannot read the compose project listing: not a JSON array"},
      {"{}", 0, "", "cannot read the compose project listing: not a JSON array"},
      {"[1]", 0, "", "cannot read the compose project listing: an entry is not an object"},
      {R"([{"Name": 5}])", 0, "", "cannot read the compose project listing: member \"Name\" is not a string"},
      {"", 1, "  unknown command \"ls\"\n", "exit status 1: unknown command \"ls\""},
  };
  for (const auto& c : cases) {
    InstallerFixture f;
    test::write_file(f.dir / "docker-compose.yml", "name: td\n");
    script(f, {{{"compose", "ls"}, c.out, c.exit, c.err}});
    // The action would succeed, so the error can come only from the check. This shows that a
    // failed check ends the step and is not taken for "not done yet".
    Step step{"Stop old stack (same name, different folder)", std::chrono::seconds(15),
              [&f] { return old_stack_gone(f.s()); }, [] { return Status{}; }};
    auto st = run_step(f.s(), 1, 19, step);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "step 1 (Stop old stack (same name, different folder)) check failed: " + c.want);
  }
}

TEST(PublishedPorts, RunningServicesOnlySortedAsTextOnce) {
  // Port values come as text ("8100") or as a number (8105). An empty value and a port without
  // "published" are skipped, and 8100, used by two services, is listed once. Text order puts
  // "10000" before "8100" because '1' sorts before '8'.
  nlohmann::json doc = {
      {"name", "td"},
      {"services",
       {{"nginx", {{"ports", {{{"target", 80}, {"published", "8100"}}, {{"target", 443}, {"published", "10000"}}}}}},
        {"tenant", {{"ports", {{{"target", 3000}, {"published", 8105}}, {{"target", 9}, {"published", ""}}}}}},
        {"tools", {{"environment", {{"DB_PASSWORD", "s3cret"}}}}},
        {"minio", {{"ports", {{{"target", 9000}, {"published", "8102"}}}}}},
        {"keycloak", {{"ports", {{{"target", 8080}, {"published", "8100"}}, {{"target", 9000}}}}}}}},
  };
  auto all = published_ports(doc.dump(), {});
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{"10000", "8100", "8102", "8105"}));
  // Leaving out minio removes 8102. The name minio-init is not in the document, and that is no
  // error.
  auto some = published_ports(doc.dump(), {"minio", "minio-init"});
  EXPECT_EQ(some.value_or(std::vector<std::string>{}), (std::vector<std::string>{"10000", "8100", "8105"}));

  // The document carries .env secrets: a broken one is never quoted.
  auto broken = published_ports(R"({"services": {"tools": {"environment": {"DB_PASSWORD": "s3cret")", {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "cannot read the output of docker compose config --format json: not a JSON object");
}

TEST(PortHolder, ParsesNameAndProjectAndAsksDockerExactly) {
  // Name and project are split at the tab and trimmed, and the first line alone counts: the second
  // case gives "web" without a project although the next line has one. Blank output gives two
  // empty strings, which stand for no holder.
  struct Case {
    std::string out;
    std::string container;
    std::string project;
  } cases[] = {
      {"td-nginx-1\ttd\n", "td-nginx-1", "td"},
      {"  web\t\nother\tx\n", "web", ""},
      {"\n\n", "", ""},
      {"solo", "solo", ""},
  };
  for (const auto& c : cases) {
    auto h = parse_port_holder(c.out);
    EXPECT_EQ(h.container, c.container) << c.out;
    EXPECT_EQ(h.project, c.project) << c.out;
  }

  InstallerFixture f;
  script(f, {{{"ps"}, "c1\tp1\n"}});
  auto holder = docker_port_holder(f.s(), "8100");
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->project, "p1");
  // The comparison is exact because the parser depends on this format: the name, a tab, then the
  // project label. The publish filter restricts the answer to the port asked about.
  EXPECT_EQ(argvs(f)[0], (std::vector<std::string>{"docker", "ps", "--filter", "publish=8100", "--format",
                                                   "{{.Names}}\t{{.Label \"com.docker.compose.project\"}}"}));
  EXPECT_EQ(f.runner->commands[0].cwd, f.dir.path());
}

TEST(PortFree, ListenersOnLoopbackMakeAPortBusy) {
  // Each listener covers one loopback family on a port of its own, so both expectations hold only
  // if IPv4 and IPv6 are both looked at.
  Listener v4("127.0.0.1");
  Listener v6("::1");
  EXPECT_FALSE(port_free(v4.port()));
  EXPECT_FALSE(port_free(v6.port()));
  EXPECT_TRUE(port_free(free_port()));
  // Text that is no single port from 1 to 65535 counts as not free, so a bad value cannot pass as
  // available.
  for (const char* bad : {"", "abc", "0", "65536", "81-82"}) EXPECT_FALSE(port_free(bad)) << bad;
}

// Gives all the ports to one service, in the order received. An empty list still yields a "ports"
// member, as an empty array.
nlohmann::json config_with_ports(const std::vector<std::string>& ports) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : ports) list.push_back({{"target", 80}, {"published", p}});
  return {{"services", {{"nginx", {{"ports", list}}}}}};
}

TEST(CheckPorts, ReportsEveryHolderInOneError) {
  Listener v4("127.0.0.1");
  Listener v6("::1");
  const std::string own = free_port();
  const std::string other = free_port();
  const std::string plain = free_port();
  const std::string nobody = free_port();
  InstallerFixture f;
  test::write_file(f.dir / "docker-compose.yml", "name: td\n");
  // The holder of the first port is in project td, the name in the compose file, so it is no
  // conflict. The two listener ports and the last one have no ps rule and get empty output, which
  // leaves the decision to the socket test: busy for the listeners, free for the last.
  script(f, {
                {{"compose", "config"}, config_with_ports({own, other, plain, v4.port(), v6.port(), nobody}).dump()},
                {{"ps", "--filter", "publish=" + own}, "td-nginx-1\ttd\n"},
                {{"ps", "--filter", "publish=" + other}, "old-nginx-1\told\n"},
                {{"ps", "--filter", "publish=" + plain}, "web\t\n"},
            });
  auto st = check_ports(f.s());
  ASSERT_FALSE(st);
  // Problems follow the ports' text order.
  std::map<std::string, std::string> by_port{
      {other, "port " + other +
                  " is held by container old-nginx-1 (compose project old) - stop it: docker compose -p "
                  "old down"},
      {plain, "port " + plain + " is held by container web - stop it: docker stop web"},
      {v4.port(), "port " + v4.port() + " is used by another process on this machine (not a Docker container)"},
      {v6.port(), "port " + v6.port() + " is used by another process on this machine (not a Docker container)"},
  };
  // The map walks its keys in text order, the order in which the ports are checked. The own port
  // and the unused one are absent, so a line about either would break the comparison.
  std::string want = "port conflicts:";
  for (const auto& [port, text] : by_port) want += "\n  - " + text;
  want += "\nFree the ports above, then run again";
  EXPECT_EQ(st.error().message(), want);
  // The list of free ports is not printed when there is a conflict.
  EXPECT_EQ(f.out.str(), "");
}

TEST(CheckPorts, AllFreeListsThePortsOrNothing) {
  const std::string a = free_port();
  // If a is "45123", the other port is "145123", which comes first as text. It is no valid port,
  // yet it passes: docker ps names a holder from the own project, and that settles the matter
  // without a socket test.
  struct Case {
    std::vector<std::string> ports;
    std::string want;
  } cases[] = {
      {{a, "1" + a}, "All ports free: 1" + a + ", " + a + "\n"},
      {{}, "All ports free: \n"},
  };
  for (const auto& c : cases) {
    InstallerFixture f;
    test::write_file(f.dir / "docker-compose.yml", "name: td\n");
    script(f, {{{"compose", "config"}, config_with_ports(c.ports).dump()}, {{"ps"}, "td-x-1\ttd\n"}});
    auto st = check_ports(f.s());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(f.out.str(), c.want);
  }

  InstallerFixture f;
  test::write_file(f.dir / "docker-compose.yml", "name: td\n");
  // A failing docker ps ends the check with an error. Taking it for "no holder" would blame the
  // port on some other process or call it free.
  script(f, {{{"compose", "config"}, config_with_ports({a}).dump()}, {{"ps"}, "", 1, "Cannot connect\n"}});
  auto st = check_ports(f.s());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 1: Cannot connect");
}

TEST(ComposeRuns, PullUpAndStopLeaveOutExternalServices) {
  // The blank line and the spaces around "tools" show that names are trimmed and empty ones
  // dropped. The order here is unsorted on purpose of the comparison below, where the names come
  // out sorted.
  const std::string services = "postgres\nnginx\nminio\nminio-init\n\n tools \nkeycloak\n";
  // Without an external service the whole project is run and no list is asked for. Otherwise the
  // remaining services are named, with --no-deps so that compose does not start a left-out one as
  // a dependency. The stop list comes from the flags, not from compose: mailpit and redis are in
  // it although the listing lacks them.
  struct Case {
    ModeFlags modes;
    std::vector<std::vector<std::string>> pull;
    std::vector<std::vector<std::string>> start;
  } cases[] = {
      {{},
       {{"docker", "compose", "pull"}},
       {{"docker", "compose", "up", "-d", "--force-recreate", "--remove-orphans"}}},
      {{true, false, false, false, false, false},
       {{"docker", "compose", "config", "--services"},
        {"docker", "compose", "pull", "keycloak", "nginx", "postgres", "tools"}},
       {{"docker", "compose", "config", "--services"},
        {"docker", "compose", "up", "-d", "--force-recreate", "--no-deps", "keycloak", "nginx", "postgres", "tools"},
        {"docker", "compose", "stop", "minio", "minio-init"}}},
      {{true, true, true, true, true, false},
       {{"docker", "compose", "config", "--services"}, {"docker", "compose", "pull", "nginx", "tools"}},
       {{"docker", "compose", "config", "--services"},
        {"docker", "compose", "up", "-d", "--force-recreate", "--no-deps", "nginx", "tools"},
        {"docker", "compose", "stop", "keycloak", "mailpit", "minio", "minio-init", "postgres", "redis"}}},
  };
  for (const auto& c : cases) {
    InstallerFixture f;
    f.s().modes = c.modes;
    script(f, {{{"compose", "config", "--services"}, services}});
    ASSERT_TRUE(pull_image(f.s()));
    EXPECT_EQ(argvs(f), c.pull);
    // Cleared so that the start is seen to ask for the service list again and not reuse the one
    // from the pull.
    f.runner->commands.clear();
    ASSERT_TRUE(start_all(f.s()));
    EXPECT_EQ(argvs(f), c.start);
    for (const auto& cmd : f.runner->commands) EXPECT_EQ(cmd.cwd, f.dir.path());
    f.runner->commands.clear();
    ASSERT_TRUE(build_tools_image(f.s()));
    EXPECT_EQ(argvs(f), (std::vector<std::vector<std::string>>{{"docker", "compose", "build"}}));
  }
}

TEST(ComposeRuns, NothingLeftToRunOrAFailingUpStopsTheStep) {
  InstallerFixture f;
  f.s().modes.storage_external = true;
  script(f, {{{"compose", "config", "--services"}, "minio\nminio-init\n"}});
  // An empty list has to be an error, because "docker compose pull" or "up" without service names
  // acts on the whole project, the external services included.
  for (auto op : {pull_image, start_all}) {
    f.runner->commands.clear();
    auto st = op(f.s());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "docker compose config --services lists no service to run");
    // The listing is the one command run, so nothing was pulled or started.
    EXPECT_EQ(f.runner->commands.size(), 1u);
  }

  script(f, {{{"compose", "config", "--services"}, "", 1, "no such file\n"}});
  EXPECT_EQ(pull_image(f.s()).error().message(), "exit status 1: no such file");

  script(f, {{{"compose", "config", "--services"}, "nginx\n"}, {{"compose", "up"}, "", 1}});
  f.runner->commands.clear();
  EXPECT_EQ(start_all(f.s()).error().message(), "exit status 1");
  EXPECT_EQ(f.runner->commands.size(), 2u);  // no stop after a failed up
}

TEST(PortBlockedMessage, DynamicWindowsReservationsAreExplained) {
  // Port 8100 lies in 8095-8194, which has no star and is therefore dynamic. 50001 lies in the
  // range marked with a star and 7000 in none, so both get the general message, as does any port
  // on Linux.
  const std::string listing =
      "\nProtocol tcp Port Exclusion Ranges\n\nStart Port    End Port\n----------    --------\n"
      "      8095        8194\n     50000       50059     *\n\n* - Administered port exclusions.\n";
  struct Case {
    Platform platform;
    std::string port;
    std::string want;
  } cases[] = {
      {Platform::kWindows, "8100",
       "port 8100 is blocked by a Windows dynamic port reservation (winnat 8095-8194, no process is using it) - run "
       "again and approve the admin prompt at the Reserve ports step, or reserve manually in an ADMIN terminal:\n"
       "    net stop winnat && netsh int ipv4 add excludedportrange protocol=tcp startport=9100 numberofports=10 && "
       "net start winnat"},
      {Platform::kWindows, "50001", "port 50001 is used by another process on this machine (not a Docker container)"},
      {Platform::kWindows, "7000", "port 7000 is used by another process on this machine (not a Docker container)"},
      {Platform::kLinux, "8100", "port 8100 is used by another process on this machine (not a Docker container)"},
  };
  for (const auto& c : cases) {
    InstallerFixture f;
    f.s().seams.platform = c.platform;
    // The advised startport=9100 comes from this setting and differs from the blocked port 8100,
    // so the two cannot be mixed up unnoticed.
    test::write_file(f.dir / ".env", "TD_PORT_NGINX=9100\n");
    // Rules look at the arguments alone, so this one matches whatever program name the command is
    // run under.
    script(f, {{{"int", "ipv4", "show", "excludedportrange"}, listing}});
    EXPECT_EQ(port_blocked_message(f.s(), c.port), c.want);
  }
}

TEST(ExcludedServices, FollowTheModeFlags) {
  EXPECT_TRUE(excluded_services({}).empty());
  ModeFlags storage;
  storage.storage_external = true;
  EXPECT_EQ(excluded_services(storage), (std::set<std::string>{"minio", "minio-init"}));
  // The sixth flag adds no service: the ComposeRuns case with that flag off stops the same six.
  ModeFlags all{true, true, true, true, true, true};
  EXPECT_EQ(excluded_services(all),
            (std::set<std::string>{"keycloak", "mailpit", "minio", "minio-init", "postgres", "redis"}));
}

TEST(ComposeServiceNames, TwoSpaceEntriesOfTheTopLevelServicesSection) {
  // A name counts when it is indented by exactly two spaces below an unindented "services:".
  // Deeper keys, comments and entries of other sections are passed over, and a second "services:"
  // section adds to the first, which is how redis gets in. In the last two cases the indentation
  // is wrong, and the result is empty but no error.
  struct Case {
    std::string compose;
    std::set<std::string> want;
  } cases[] = {
      {"name: td\r\nservices:\r\n  nginx:\r\n    image: nginx\r\n  tools:\r\n    build: .\r\nvolumes:\r\n  data:\r\n",
       {"nginx", "tools"}},
      {"services:\n  # a comment:\n\n  keycloak:\n    extra_hosts:\n      - x:1\n  minio-init:  \nnetworks:\n  "
       "net:\nservices: # again\n  redis:\n",
       {"keycloak", "minio-init", "redis"}},
      {"services:\n    nginx:\n    tools:\n", {}},
      {"  services:\n  nginx:\n", {}},
  };
  for (const auto& c : cases) {
    InstallerFixture f;
    test::write_file(f.dir / "docker-compose.yml", c.compose);
    auto names = compose_service_names(f.s());
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, c.want) << c.compose;
  }
  InstallerFixture f;
  // No compose file was written here. A missing file is an error, unlike a file without services.
  EXPECT_FALSE(compose_service_names(f.s()));
}

}  // namespace
}  // namespace tandaru::installer
