// `deployment init` of the Windows build against a local bare repository.
// Windows' git is the stand-in of tests/windows, first on PATH: it records
// each call and posts it to this test, which runs the real git of this
// machine with the Z:\ paths turned back into Unix paths. So the clone and
// the pull are real.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/process.hpp"
#include "support/fake_http_server.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"
#include "wine/wine_runner.hpp"

namespace tandaru::test {
namespace {

class WineDeployment : public ::testing::Test {
 protected:
  TempDir dir;
  // Uses dir while it is being constructed, so dir must stay declared above it.
  GitFixture git{dir.path()};
  WineRunner t;
  FakeHttpServer git_server;
  std::string remote;

  void SetUp() override {
    git_server.on("POST", "/git", [](const httplib::Request& req, httplib::Response& res) {
      auto call = nlohmann::json::parse(req.body);
      Command cmd;
      cmd.program = "git";
      // Only words that begin with the drive Z: change: "Z:\tmp\index" becomes "/tmp/index", while
      // "-C" or "pull" pass through as they are.
      for (const auto& a : call["argv"]) cmd.args.push_back(unix_path(a.get<std::string>()));
      cmd.cwd = unix_path(call["cwd"].get<std::string>());
      cmd.env = GitFixture::env();
      cmd.out = Stream::kCapture;
      cmd.err = Stream::kCapture;
      auto r = SystemProcessRunner(Env::from_process()).run(cmd);
      // If git cannot be started there is no result to read; the answer then carries 127, the
      // shell's code for a command not found, and the error text as error output.
      nlohmann::json answer = {
          {"exit_code", r ? r->exit_code : 127}, {"out", r ? r->out : ""}, {"err", r ? r->err : r.error().message()}};
      res.set_content(answer.dump(), "application/json");
    });
    t.set_env("TANDARU_STUB_LOG", windows_path(dir / "stub.log"));
    t.set_env("TANDARU_GIT_SERVER", git_server.url() + "/git");
    // The placeholders take the two answers typed in the test. The target names differ from the
    // source names: nginx-keycloak.conf ends up as nginx/default.conf, and env_template/a.env as
    // config/a.env.
    remote = git.make_remote("index", {{"technical_template/docker-compose.yml", "image: app-{{tenant}}\n"},
                                       {"technical_template/nginx-keycloak.conf", "server_name sso-{{base_domain}};\n"},
                                       {"technical_template/buildscript.json", "{\"client_name\": \"{{tenant}}\"}\n"},
                                       {"env_template/a.env", "TENANT={{tenant}}\n"}});
    t.set_env("TANDARU_DEPLOYMENT_REPO", windows_path(remote));
    std::filesystem::create_directories(dir / "work");
  }
  std::vector<nlohmann::json> git_calls() const {
    std::vector<nlohmann::json> calls;
    std::ifstream in(dir / "stub.log");
    for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
    return calls;
  }
};

TEST_F(WineDeployment, InitClonesTheTemplateThenPullsItAndGeneratesTheFiles) {
  const std::string work = dir / "work";
  // The state folder is "<home>/.tandaru", with a forward slash, which
  // Windows accepts.
  const std::string index = windows_path(t.home()) + "/.tandaru/deployment/index";
  // The two input lines are the tenant and the base domain; the files are generated in the working
  // folder, given last.
  auto r = t.run({"deployment", "init"}, "acme\nexample.org\n", work);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\n✅ Template cloned successfully!\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✅ Generated: " + windows_path(work)), std::string::npos) << r.out;
  EXPECT_EQ(read_file(work + "/docker-compose.yml"), "image: app-acme\n");
  EXPECT_EQ(read_file(work + "/nginx/default.conf"), "server_name sso-example.org;\n");
  EXPECT_EQ(read_file(work + "/buildscript.json"), "{\"client_name\": \"acme\"}\n");
  EXPECT_EQ(read_file(work + "/config/a.env"), "TENANT=acme\n");
  EXPECT_TRUE(std::filesystem::exists(work + "/builds"));
  EXPECT_EQ(read_file(t.state_dir() + "/deployment/onboarding.json"),
            "{\n  \"client_code\": \"acme\",\n  \"base_domain\": \"example.org\"\n}");

  auto calls = git_calls();
  // Without a local copy of the template the first run only clones; a pull would show up here as
  // another call.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], nlohmann::json::array({"clone", windows_path(remote), index})) << calls[0].dump();

  // A second run discards local edits of the template and pulls.
  git.commit_to(remote, "main", {{"technical_template/nginx-keycloak.conf", "listen {{tenant}}.{{base_domain}};\n"}});
  // The new commit does not touch this file, so a pull alone would leave the edit in place. The
  // generated docker-compose.yml below thus proves the reset.
  write_file(t.state_dir() + "/deployment/index/technical_template/docker-compose.yml", "edited\n");
  auto again = t.run({"deployment", "init"}, "globex\nglobex.example.net\n", work);
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  // The tenant "globex" and the domain "globex.example.net" are joined by a dot, so the doubled
  // name is correct.
  EXPECT_EQ(read_file(work + "/nginx/default.conf"), "listen globex.globex.example.net;\n");
  EXPECT_EQ(read_file(work + "/docker-compose.yml"), "image: app-globex\n");
  calls = git_calls();
  // The clone of the first run is still calls[0]. The reset has to come before the pull, since
  // local edits can make git refuse to merge.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1]["argv"], nlohmann::json::array({"-C", index, "reset", "--hard"}));
  EXPECT_EQ(calls[2]["argv"], nlohmann::json::array({"-C", index, "pull"}));
}

}  // namespace
}  // namespace tandaru::test
