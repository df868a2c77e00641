#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

namespace tandaru::test {
namespace {

namespace sfs = std::filesystem;

// The files of `dir` but the run logs in logs/.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : sfs::recursive_directory_iterator(dir)) {
    const std::string name = sfs::relative(e.path(), dir).string();
    if (e.is_regular_file() && !name.starts_with("logs/")) files[name] = read_file(e.path().string());
  }
  return files;
}

// A refusal after the installation's .env was read is kept in the run's log,
// which the last line names; the output before that line is `want`.
void expect_refusal(const std::string& out, const std::string& want, const std::string& cwd, const std::string& what) {
  const LogPointer log = split_log_pointer(out);
  ASSERT_GE(log.before.size(), want.size()) << what << out;
  EXPECT_EQ(log.before.substr(log.before.size() - want.size()), want) << what << out;
  if (!log.path.empty()) {
    const std::string path = log.path.starts_with('/') ? log.path : cwd + "/" + log.path;
    EXPECT_NE(read_file(path).find(want), std::string::npos) << what << read_file(path);
  }
}

// Every refusal ends the mode before its first step: the message, status 1,
// no docker call and the folder as it was (but for the run's log).
TEST(MaintenanceE2E, RefusalsEndBeforeAnyStep) {
  const std::string bare = " must be a bare host (no scheme, port, path, or spaces), got ";
  const std::string env = "NGINX_DOMAIN=tandaru.localhost\nMINIO_DOMAIN=minio.tandaru.localhost\n";
  const std::vector<std::string> domain{"--update-domain", "--domain", "app.example.test", "--minio-domain",
                                        "files.example.test"};
  auto with = [&domain](std::vector<std::string> more) {
    std::vector<std::string> args = domain;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  struct Case {
    std::string env;  // empty: no .env
    std::vector<std::string> args;
    std::string want;  // the end of the output
    std::string also;  // a further part of it
  } cases[] = {
      {"", {"--update-db"}, "", ""},
      {"", {"--update-image"}, "", ""},
      {"", {"--update-keycloak"}, "", ""},
      {"", {"--update-domain"}, "", ""},
      {"TANDARU_VERSION=2025.07.1.3\n",
       {"--update-domain"},
       "this installation predates the domain-based .env (NGINX_DOMAIN missing) - re-run a full build with the latest "
       "code first\n",
       ""},
      {env, {"--update-domain", "--domain", "a b"}, "--domain" + bare + "\"a b\"\n", ""},
      {env, {"--update-domain", "--domain", "https://x"}, "--domain" + bare + "\"https://x\"\n", ""},
      {env, {"--update-domain", "--domain", "x$y"}, "--domain" + bare + "\"x$y\"\n", ""},
      {env, with({"--port", "https"}), "--port must be a port number or \"none\", got \"https\"\n", ""},
      {env, with({"--port", "70000"}), "--port must be a port number or \"none\", got \"70000\"\n", ""},
      {env, with({"--sso-domain", "localhost"}), "\nCheck the address (and your network/VPN), then run again\n",
       "\ncannot reach localhost:443: "},
  };
  for (auto& c : cases) {
    ToolRunner tool;
    TempDir work;
    const std::string site = work / "site";
    sfs::create_directories(site);
    write_file(site + "/.env.example", "NGINX_DOMAIN=tandaru.localhost\n");
    if (!c.env.empty()) write_file(site + "/.env", c.env);
    if (c.want.empty()) {
      c.want = "no existing installation found in " + site +
               " (.env missing) - run a full build first, or point --dir at the download folder\n";
    }
    const std::string log = tool.home() + "/stub-log.jsonl";
    tool.set_env("TANDARU_STUB_LOG", log);
    tool.set_env("TANDARU_STUB_SCRIPT", tool.home() + "/rules.json");
    write_file(tool.home() + "/rules.json", R"({"rules":[]})");
    const auto before = snapshot(site);

    std::vector<std::string> args{"build-tandaru", "--dir", "site"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = tool.run(args, "", work.path());
    const std::string what = c.args[0] + " " + c.want;
    EXPECT_EQ(r.exit_code, 1) << what << r.out;
    expect_refusal(r.out, c.want, work.path(), what);
    if (!c.also.empty()) {
      EXPECT_NE(r.out.find(c.also), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(sfs::exists(log)) << what << read_file(log);
    EXPECT_EQ(snapshot(site), before) << what;
  }
}

// The schema and Keycloak updates check docker before anything of theirs:
// each of the three failures ends the mode with its message, before the
// mode's info line and without asking for a registry login.
TEST(MaintenanceE2E, SchemaAndKeycloakUpdatesCheckDockerFirst) {
  struct Case {
    const char* name;
    std::string path;  // empty: the stubs first
    std::string rules;
    std::string want;
  } cases[] = {
      {"no docker", "/nonexistent", R"({"rules":[]})",
       "docker is not installed or not in PATH - install Docker Desktop from "
       "https://www.docker.com/products/docker-desktop/\n"},
      {"no daemon", "/usr/local/bin:/usr/bin:/bin", R"({"rules":[]})",
       "docker daemon is not running - start Docker Desktop, then run again\n"},
      {"no compose", "",
       R"({"rules":[{"program":"docker","args_prefix":["compose","version"],"stderr":"unknown command","exit":1}]})",
       "docker compose is not available - install or update Docker Desktop\n"},
  };
  for (const char* mode : {"--update-db", "--update-keycloak"}) {
    for (const auto& c : cases) {
      ToolRunner tool;
      TempDir work;
      const std::string site = work / "site";
      sfs::create_directories(site);
      write_file(site + "/.env.example", "NGINX_DOMAIN=tandaru.localhost\n");
      write_file(site + "/.env", "NGINX_DOMAIN=tandaru.localhost\n");
      tool.set_env("TANDARU_STUB_LOG", tool.home() + "/stub-log.jsonl");
      tool.set_env("TANDARU_STUB_SCRIPT", tool.home() + "/rules.json");
      write_file(tool.home() + "/rules.json", c.rules);
      if (!c.path.empty()) tool.set_env("PATH", c.path);
      const auto before = snapshot(site);
      auto r = tool.run({"build-tandaru", "--dir", "site", mode}, "", work.path());
      const std::string what = std::string(mode) + " " + c.name;
      EXPECT_EQ(r.exit_code, 1) << what << r.out;
      expect_refusal(r.out, c.want, work.path(), what);
      EXPECT_EQ(r.out.find("steps."), std::string::npos) << what << r.out;
      EXPECT_EQ(r.out.find("Harbor"), std::string::npos) << what << r.out;
      EXPECT_EQ(snapshot(site), before) << what;
    }
  }
}

}  // namespace
}  // namespace tandaru::test
