/*
 * Runs the built tool, or another program, with an environment that the test controls and returns
 * its exit code and captured output. The constructor fills m_env with defaults, set_env() changes
 * it for later runs, and both run methods end in run_program(). split_log_pointer() is a separate
 * helper that cuts the closing log line off such output.
 */
#include "support/run_tool.hpp"

#include "base/process.hpp"

namespace tandaru::test {

LogPointer split_log_pointer(const std::string& out) {
  static const std::string kMarker = "The log of this run: ";
  const size_t at = out.rfind(kMarker);
  // The last marker counts only at the start of a line and in output that ends with a newline.
  if (at == std::string::npos || (at != 0 && out[at - 1] != '\n') || !out.ends_with('\n')) return {out, ""};
  // For "x\nThe log of this run: /p\n" the marker is at 2 and 21 long, so 26 - 2 - 21 - 1 = 2
  // characters remain: "/p".
  const std::string path = out.substr(at + kMarker.size(), out.size() - at - kMarker.size() - 1);
  if (path.find('\n') != std::string::npos) return {out, ""};
  return {out.substr(0, at), path};
}

ToolRunner::ToolRunner() {
  m_env["HOME"] = m_home.path();
  m_env["PATH"] = std::string(TANDARU_STUB_DIR) + ":/usr/local/bin:/usr/bin:/bin";
  m_env["LANG"] = "C.UTF-8";
  m_env["TANDARU_DEFAULTS_FILE"] = std::string(TANDARU_SOURCE_DIR) + "/config/defaults.yaml";
  m_env["NO_COLOR"] = "1";
  // No run may reach the machine's hosts file.
  write_file(hosts_file(), "127.0.0.1 localhost\n");
  m_env["TANDARU_HOSTS_FILE"] = hosts_file();
}

void ToolRunner::set_env(const std::string& name, std::optional<std::string> value) {
  if (value) {
    m_env[name] = *value;
  } else {
    m_env.erase(name);
  }
}

RunResult ToolRunner::run(const std::vector<std::string>& args, const std::string& input,
                          const std::string& cwd) const {
  return run_program(TANDARU_BIN, args, input, cwd);
}

RunResult ToolRunner::run_program(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& input, const std::string& cwd) const {
  SystemProcessRunner runner{Env(m_env)};
  Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.cwd = cwd;
  cmd.stdin_data = input;
  cmd.out = Stream::kCapture;
  cmd.err = Stream::kCapture;
  auto r = runner.run(cmd);
  RunResult out;
  if (!r) {
    // When the runner gives no result, exit_code keeps its default -1 and err carries the runner's
    // message.
    out.err = r.error().message();
    return out;
  }
  out.exit_code = r->exit_code;
  out.out = std::move(r->out);
  out.err = std::move(r->err);
  return out;
}

}  // namespace tandaru::test
