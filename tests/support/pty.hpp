#pragma once
// Runs a program under a pseudo-terminal, as a person at a console would:
// standard input, output and error are the terminal, keys are sent as bytes
// (Ctrl+C as "\x03" reaches the program as the terminal's interrupt), and
// the screen output is collected for comparison.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tandaru::test {

class PtySession {
 public:
  // Starts `program` with exactly `env` as its environment, in `cwd` (empty:
  // the current folder), on an 80x24 terminal.
  PtySession(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& cwd = "");
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  void send(const std::string& bytes);
  // Reads until `text` has appeared in the output since the start; false on
  // timeout or when the program ended without printing it.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until `text` has appeared `times` times in the output.
  bool wait_for_count(const std::string& text, size_t times,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the terminal's echo is `on` (the program switched modes).
  bool wait_echo(bool on, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the program to end and reads what is left; the exit status,
  // 128 + signal when killed, -1 on timeout.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the terminal currently echoes input (the program's console mode).
  bool echo_on() const;
  const std::string& output() const { return m_output; }
  // The program's process id, for sending it a signal.
  pid_t pid() const { return m_pid; }

 private:
  // One read with a deadline; false when nothing more can come.
  bool pump(std::chrono::steady_clock::time_point deadline);

  int m_master = -1;
  pid_t m_pid = -1;
  bool m_exited = false;
  int m_status = -1;
  std::string m_output;
};

// The environment the end-to-end tests give the tool: HOME, PATH with the
// stub programs first, the defaults file, C.UTF-8, TERM, and a hosts file
// inside HOME (never the machine's).
std::map<std::string, std::string> tool_env(const std::string& home);

}  // namespace tandaru::test
