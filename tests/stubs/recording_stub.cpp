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
//
// A rule with "action": "ps" (docker only) answers `compose ps --all --format
// json` from scripted container states:
//   {"action": "ps", "services": {"nginx": ["starting", "healthy"],
//    "keycloak": "unhealthy"}, "ports": {"nginx": [[8100, 80]]},
//    "format": "array"}
// A service's state is the element of its list numbered by the `compose ps`
// calls since the last `compose up` (the last element once the list is used
// up): healthy, starting, unhealthy (running with that health), running (no
// health check), restarting, exited (status 1), done (exited, status 0) or
// missing (not listed). The stack follows the earlier calls of the log:
// `compose stop [services]` shows the services exited with status 0,
// `compose down` removes every container, `compose up|start [services]`
// brings the scripted states back. One JSON object per line, or one array
// with "format": "array".
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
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

bool is_compose(const json& call, const char* sub) {
  if (!call.is_object() || call.value("program", "") != "docker") return false;
  auto args = call.value("args", std::vector<std::string>{});
  return args.size() >= 2 && args[0] == "compose" && args[1] == sub;
}

// The services named after the compose sub-command (options skipped); empty
// means all of them.
std::vector<std::string> named_services(const json& call) {
  auto args = call.value("args", std::vector<std::string>{});
  std::vector<std::string> names;
  for (size_t i = 2; i < args.size(); ++i) {
    if (!args[i].empty() && args[i][0] != '-') names.push_back(args[i]);
  }
  return names;
}

std::string compose_ps_answer(const json& rule, const std::vector<json>& earlier) {
  const json services = rule.value("services", json::object());
  std::map<std::string, std::string> lifecycle;  // service -> "scripted", "stopped", "removed"
  for (const auto& [name, unused] : services.items()) lifecycle[name] = "scripted";
  int polls = 0;
  for (const auto& call : earlier) {
    const bool up = is_compose(call, "up") || is_compose(call, "start");
    const bool stop = is_compose(call, "stop");
    const bool down = is_compose(call, "down");
    if (is_compose(call, "ps")) ++polls;
    if (!up && !stop && !down) continue;
    auto names = named_services(call);
    if (down || names.empty()) {
      names.clear();
      for (const auto& [name, unused] : lifecycle) names.push_back(name);
    }
    for (const auto& name : names) {
      if (lifecycle.count(name) == 0) continue;
      lifecycle[name] = up ? "scripted" : stop ? "stopped" : "removed";
    }
    if (up) polls = 0;
  }
  json entries = json::array();
  for (const auto& [name, script] : services.items()) {
    std::string state = lifecycle[name];
    if (state == "removed") continue;
    if (state == "scripted") {
      if (script.is_array() && !script.empty()) {
        state = script[std::min<size_t>(static_cast<size_t>(polls), script.size() - 1)].get<std::string>();
      } else {
        state = script.is_string() ? script.get<std::string>() : "running";
      }
    }
    if (state == "missing") continue;
    json e{{"Name", "stub-" + name + "-1"}, {"Service", name}, {"Health", ""}, {"ExitCode", 0}};
    if (state == "healthy" || state == "starting" || state == "unhealthy") {
      e["State"] = "running";
      e["Health"] = state;
    } else if (state == "exited") {
      e["State"] = "exited";
      e["ExitCode"] = 1;
    } else if (state == "done" || state == "stopped") {
      e["State"] = "exited";
    } else {
      e["State"] = state;  // running, restarting
    }
    json publishers = json::array();
    const json ports = rule.value("ports", json::object());
    if (ports.contains(name)) {
      for (const auto& p : ports[name]) {
        for (const char* url : {"0.0.0.0", "::"}) {
          publishers.push_back({{"URL", url}, {"TargetPort", p[1]}, {"PublishedPort", p[0]}, {"Protocol", "tcp"}});
        }
      }
    }
    e["Publishers"] = publishers;
    entries.push_back(e);
  }
  if (rule.value("format", "") == "array") return entries.dump() + "\n";
  std::string out;
  for (const auto& e : entries) out += e.dump() + "\n";
  return out;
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
    if (rule.value("action", "") == "ps") {
      std::cout << compose_ps_answer(rule, earlier);
      return 0;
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
