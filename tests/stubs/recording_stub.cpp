// A stand-in for an outside program (docker, mkcert, ...). It appends one JSON
// line per call to $TANDARU_STUB_LOG: the name it was called by, argv, cwd,
// the variables named in $TANDARU_STUB_ENV (comma separated) and, when
// $TANDARU_STUB_STDIN=1, its standard input. It answers from the JSON file
// $TANDARU_STUB_SCRIPT:
//   {"rules": [{"program": "docker", "args_prefix": ["compose", "ps"],
//               "nth": 2, "stdout": "...", "stderr": "...", "exit": 0}]}
// The first rule whose program and argument prefix match (and, with "nth",
// only on that numbered matching call) decides; no rule: exit 0, no output.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

std::string base_name(const std::string& p) {
  auto pos = p.find_last_of('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

bool prefix_matches(const json& prefix, const std::vector<std::string>& args) {
  if (!prefix.is_array()) return true;
  if (prefix.size() > args.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (prefix[i].get<std::string>() != args[i]) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = base_name(argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);

  const char* want_stdin = std::getenv("TANDARU_STUB_STDIN");
  std::string input;
  if (want_stdin != nullptr && std::string(want_stdin) == "1") {
    input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }

  json record;
  record["program"] = name;
  record["args"] = args;
  char cwd[4096];
  record["cwd"] = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  record["stdin"] = input;
  json env = json::object();
  if (const char* keys = std::getenv("TANDARU_STUB_ENV")) {
    std::stringstream ss(keys);
    std::string key;
    while (std::getline(ss, key, ',')) {
      if (const char* v = std::getenv(key.c_str())) env[key] = v;
    }
  }
  record["env"] = env;

  // Count earlier calls, for "nth" rules.
  std::vector<json> earlier;
  const char* log_path = std::getenv("TANDARU_STUB_LOG");
  if (log_path != nullptr) {
    std::ifstream in(log_path);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) earlier.push_back(json::parse(line, nullptr, false));
    }
    std::ofstream out(log_path, std::ios::app);
    out << record.dump() << "\n";
  }

  const char* script_path = std::getenv("TANDARU_STUB_SCRIPT");
  if (script_path == nullptr) return 0;
  std::ifstream script_in(script_path);
  json script = json::parse(script_in, nullptr, false);
  if (!script.is_object() || !script.contains("rules")) return 0;
  for (const auto& rule : script["rules"]) {
    if (rule.contains("program") && rule["program"].get<std::string>() != name) continue;
    json prefix = rule.contains("args_prefix") ? rule["args_prefix"] : json();
    if (!prefix_matches(prefix, args)) continue;
    if (rule.contains("nth")) {
      int count = 1;  // this call
      for (const auto& e : earlier) {
        if (e.is_object() && e.value("program", "") == name &&
            prefix_matches(prefix, e.value("args", std::vector<std::string>{}))) {
          ++count;
        }
      }
      if (count != rule["nth"].get<int>()) continue;
    }
    std::cout << rule.value("stdout", "");
    std::cerr << rule.value("stderr", "");
    return rule.value("exit", 0);
  }
  return 0;
}
