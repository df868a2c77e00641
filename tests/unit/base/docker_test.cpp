/*
 * Checks how docker commands are started by running a recording stub as a real child process.
 * StubDocker writes the rules first, the code under test then starts the stub, and calls() reads
 * back the arguments, folder, environment and standard input it logged. The tests compare these
 * records with the status and output that the caller receives.
 */
#include "base/docker.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/temp_dir.hpp"

namespace tandaru::docker {
namespace {

using test::TempDir;

// Runs the recording docker stub from the stub folder with a rules file.
struct StubDocker {
  // Members are initialised in the order of declaration: the paths need dir, and the runner needs
  // both paths, so this order must stay.
  TempDir dir;
  std::string log = dir / "log.jsonl";
  std::string script = dir / "rules.json";
  // The stub folder comes first in PATH, so the name docker finds the stub before an installed
  // one.
  SystemProcessRunner runner{Env({{"PATH", std::string(TANDARU_STUB_DIR) + ":/usr/bin:/bin"},
                                  {"TANDARU_STUB_LOG", log},
                                  {"TANDARU_STUB_SCRIPT", script},
                                  {"TANDARU_STUB_ENV", "DB_PASS"},
                                  {"TANDARU_STUB_STDIN", "1"}})};

  explicit StubDocker(const nlohmann::json& rules) {
    test::write_file(script, nlohmann::json{{"rules", rules}}.dump());
  }

  // The log holds one JSON object per line, in the order of the calls.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(test::read_file(log));
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }
};

TEST(DockerCompose, OutputAndErrorTail) {
  // Standard output is returned even when the command fails. Standard error is trimmed and added
  // to the exit status; if only blanks remain, the status stands alone, and on success it is
  // ignored.
  struct Case {
    nlohmann::json rule;
    std::string want_out;
    std::string want_error;  // empty: success
  } cases[] = {
      {{{"stdout", "[{\"Name\":\"x\"}]\n"}, {"stderr", "noise\n"}}, "[{\"Name\":\"x\"}]\n", ""},
      {{{"stdout", "partial"}, {"stderr", "  no such service: web \n"}, {"exit", 1}},
       "partial",
       "exit status 1: no such service: web"},
      {{{"stdout", ""}, {"stderr", " \n"}, {"exit", 3}}, "", "exit status 3"},
  };
  for (const auto& c : cases) {
    nlohmann::json rule = c.rule;
    rule["program"] = "docker";
    rule["args_prefix"] = {"compose", "ls"};
    StubDocker stub(nlohmann::json::array({rule}));
    Captured got = compose_output(stub.runner, stub.dir.path(), {"ls", "--all", "--format", "json"});
    EXPECT_EQ(got.out, c.want_out);
    EXPECT_EQ(got.status ? "" : got.status.error().message(), c.want_error);
    auto calls = stub.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["args"], nlohmann::json({"compose", "ls", "--all", "--format", "json"}));
    EXPECT_EQ(calls[0]["cwd"], stub.dir.path());
    EXPECT_EQ(calls[0]["stdin"], "");
  }
}

TEST(DockerRun, AttachedRunReportsExitStatusAndPassesSecretsOutsideArgv) {
  StubDocker stub(nlohmann::json::array({{{"program", "docker"}, {"args_prefix", {"compose", "exec"}}, {"exit", 2}}}));
  std::vector<std::string> args{"compose", "exec", "-T"};
  // Only the variable's name goes on the command line. The value is passed in the child's
  // environment, because arguments can show up in process listings.
  for (const auto& a : pass_env("DB_PASS")) args.push_back(a);
  args.insert(args.end(), {"postgres", "psql"});
  Status st = run_attached(stub.runner, stub.dir.path(), kProgram, args, {{"DB_PASS", "hunter2"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 2");
  // The rule covers only "compose exec", so this call ends with success.
  EXPECT_TRUE(run_attached(stub.runner, "", kProgram, {"info"}));

  Status missing = run_attached(stub.runner, "", "no-such-program-here", {});
  EXPECT_FALSE(missing);

  auto calls = stub.calls();
  // Three runs but two records: the program that does not exist never started.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["args"], nlohmann::json({"compose", "exec", "-T", "-e", "DB_PASS", "postgres", "psql"}));
  EXPECT_EQ(calls[0]["env"]["DB_PASS"], "hunter2");
  EXPECT_EQ(calls[0]["args"].dump().find("hunter2"), std::string::npos);
}

TEST(DockerLogin, PasswordGoesOnStandardInput) {
  StubDocker stub(nlohmann::json::array());
  EXPECT_TRUE(login(stub.runner, "registry.example:5000", "robot", "s3cret"));
  auto calls = stub.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"], nlohmann::json({"login", "registry.example:5000", "-u", "robot", "--password-stdin"}));
  // The password arrives exactly as given, with no newline added.
  EXPECT_EQ(calls[0]["stdin"], "s3cret");
}

}  // namespace
}  // namespace tandaru::docker
