#pragma once
// A Session whose outside programs are the recording stubs (the stub folder
// first on PATH), with a temporary HOME, scripted input and captured output.
// Every call of a stub is read back from its log.
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "installer/core/session.hpp"
#include "installer/modes/step_table.hpp"
#include "support/temp_dir.hpp"

namespace tandaru::installer::testing {

struct StubSession {
  test::TempDir dir;  // the working folder
  test::TempDir home;
  std::string log = home / "stub-log.jsonl";
  std::string script = home / "stub-rules.json";
  AppContext ctx;
  std::ostringstream out;
  std::istringstream in;
  std::unique_ptr<installer::Terminal> terminal;
  std::unique_ptr<Session> session;

  explicit StubSession(const nlohmann::json& rules = nlohmann::json::array(), const std::string& input = "",
                       Settings::Map settings = {},
                       const std::string& path = std::string(TANDARU_STUB_DIR) + ":/usr/bin:/bin")
      : in(input) {
    Env env({{"HOME", home.path()},
             {"PATH", path},
             {"LANG", "C.UTF-8"},
             {"TANDARU_STUB_LOG", log},
             {"TANDARU_STUB_SCRIPT", script},
             {"TANDARU_STUB_STDIN", "1"}});
    test::write_file(script, nlohmann::json{{"rules", rules}}.dump());
    ctx.env = env;
    ctx.settings = Settings(env, std::move(settings), {});
    ctx.runner = std::make_shared<SystemProcessRunner>(env);
    terminal = std::make_unique<installer::Terminal>(out, in, false, nullptr);
    session = std::make_unique<Session>(ctx, *terminal, default_step_ops());
    session->options.dir = dir.path();
  }

  Session& s() { return *session; }

  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> calls;
    std::ifstream file(log);
    std::string line;
    while (std::getline(file, line)) calls.push_back(nlohmann::json::parse(line));
    return calls;
  }
};

}  // namespace tandaru::installer::testing
