// A stand-in for an outside program (docker, mkcert, ...). It appends one JSON
// line per call to $TANDARU_STUB_LOG: the name it was called by, argv, cwd,
// the variables named in $TANDARU_STUB_ENV (comma separated) and, when
// $TANDARU_STUB_STDIN=1, its standard input. It answers from the JSON file
// $TANDARU_STUB_SCRIPT:
//   {"rules": [{"program": "docker", "args_prefix": ["compose", "ps"],
//               "nth": 2, "stdout": "...", "stderr": "...", "exit": 0}]}
// The first rule whose program and argument prefix match (and, with "nth",
// only on that numbered matching call) decides; no rule: exit 0, no output.
//
// A rule with "action": "exec" (docker only) runs the in-container command of
// `compose exec|run [options] <service> <command...>` for real on this
// machine, after recording: its environment holds only PATH and the
// variables of docker's `-e NAME=value` / `-e NAME` (taken from the stub's own
// environment); arguments and values starting with /config or /work point
// into the working folder (the current folder: /config is its config folder,
// /work the folder itself), and host.docker.internal becomes 127.0.0.1.
// Standard input reaches the command; its exit status is the stub's. The
// rule's "env" object adds variables the container itself would have (the
// database server's address inside a service, say).
#include <sys/wait.h>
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

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// The container's view of a path or value, mapped onto this machine.
std::string to_host(const std::string& value, const std::string& workdir) {
  auto mount = [&](const std::string& v, const std::string& prefix, const std::string& target) -> std::string {
    if (v == prefix || v.rfind(prefix + "/", 0) == 0) return target + v.substr(prefix.size());
    return "";
  };
  std::string v = replace_all(value, "host.docker.internal", "127.0.0.1");
  if (auto m = mount(v, "/config", workdir + "/config"); !m.empty()) return m;
  if (auto m = mount(v, "/work", workdir); !m.empty()) return m;
  return v;
}

// Runs the command of `compose exec|run ...`; returns its exit status.
int exec_in_container(const std::vector<std::string>& args, const std::string& input, bool have_input,
                      const json& rule_env) {
  size_t i = 0;
  if (i < args.size() && args[i] == "compose") ++i;
  if (i < args.size() && (args[i] == "exec" || args[i] == "run")) ++i;
  char cwd_buf[4096];
  std::string workdir = getcwd(cwd_buf, sizeof cwd_buf) != nullptr ? cwd_buf : ".";
  const std::string path = "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> env{"PATH=" + path};
  if (rule_env.is_object()) {
    for (const auto& [key, value] : rule_env.items()) env.push_back(key + "=" + value.get<std::string>());
  }
  std::string dir = workdir;
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
    const std::string& opt = args[i];
    bool takes_value = opt == "-e" || opt == "--env" || opt == "-w" || opt == "--workdir" || opt == "-u" ||
                       opt == "--user" || opt == "--entrypoint";
    if (!takes_value) continue;  // -T, --rm, ...
    if (++i >= args.size()) return 125;
    const std::string& value = args[i];
    if (opt == "-e" || opt == "--env") {
      auto eq = value.find('=');
      if (eq != std::string::npos) {
        env.push_back(value.substr(0, eq + 1) + to_host(value.substr(eq + 1), workdir));
      } else if (const char* v = std::getenv(value.c_str())) {
        env.push_back(value + "=" + to_host(v, workdir));
      }
    } else if (opt == "-w" || opt == "--workdir") {
      dir = to_host(value, workdir);
    }
  }
  if (i + 1 >= args.size()) return 125;  // no service or no command
  std::vector<std::string> command;
  for (size_t k = i + 1; k < args.size(); ++k) command.push_back(to_host(args[k], workdir));

  int pipefd[2] = {-1, -1};
  if (have_input && ::pipe(pipefd) != 0) return 125;
  pid_t pid = ::fork();
  if (pid < 0) return 125;
  if (pid == 0) {
    if (have_input) {
      ::dup2(pipefd[0], 0);
      ::close(pipefd[0]);
      ::close(pipefd[1]);
    }
    if (::chdir(dir.c_str()) != 0) _exit(126);
    ::setenv("PATH", path.c_str(), 1);  // the command is looked up as in the container
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (have_input) {
    ::close(pipefd[0]);
    size_t off = 0;
    while (off < input.size()) {
      ssize_t w = ::write(pipefd[1], input.data() + off, input.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    ::close(pipefd[1]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = base_name(argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);

  const char* want_stdin = std::getenv("TANDARU_STUB_STDIN");
  std::string input;
  const bool have_input = want_stdin != nullptr && std::string(want_stdin) == "1";
  if (have_input) {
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
    if (rule.value("action", "") == "exec") {
      std::cout.flush();
      return exec_in_container(args, input, have_input, rule.value("env", json::object()));
    }
    std::cout << rule.value("stdout", "");
    std::cerr << rule.value("stderr", "");
    return rule.value("exit", 0);
  }
  return 0;
}
