/*
 * Drives a program through the master side of a pseudo-terminal. The constructor forks the child
 * onto the terminal; send() writes keys, and pump() appends what the child prints to m_output,
 * which is never cleared. The text waits and wait_exit() loop over pump() until their condition
 * holds or a deadline fixed at the start passes. The child is reaped once, either in wait_exit()
 * or, after a kill, in the destructor.
 */
#include "support/pty.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace tandaru::test {

PtySession::PtySession(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const std::string& cwd) {
  // Everything the child needs is prepared before the fork.
  std::vector<std::string> env_strings;
  // The string vectors are filled completely before pointers into them are taken, since growing a
  // vector may move its strings.
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 80;
  m_pid = ::forkpty(&m_master, nullptr, nullptr, &ws);
  if (m_pid < 0) throw std::runtime_error("forkpty failed");
  if (m_pid == 0) {
    // The child leaves with _exit(), so it runs none of the test process's exit handlers.
    // wait_exit() then reports 126 for a bad folder and 127 when the program cannot be started.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

PtySession::~PtySession() {
  // Once the child is reaped its process id may be reused, so it is signalled only while m_exited
  // is false.
  if (!m_exited && m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  if (m_master >= 0) ::close(m_master);
}

void PtySession::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the remaining bytes without a report.
      return;
    }
    done += static_cast<size_t>(n);
  }
}

bool PtySession::pump(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{m_master, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(left.count()));
  // An interrupted call returns true, meaning "try again"; the caller's loop comes back with the
  // same deadline.
  if (r < 0) return errno == EINTR;
  if (r == 0) return false;
  char buf[4096];
  ssize_t n = ::read(m_master, buf, sizeof buf);
  if (n > 0) {
    m_output.append(buf, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && errno == EINTR) return true;
  return false;  // EIO: the terminal's other side is closed
}

bool PtySession::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The search covers all output since the start, so text printed earlier matches at once; use
  // wait_for_count() to wait for a repeat.
  while (m_output.find(text) == std::string::npos) {
    if (!pump(deadline)) return m_output.find(text) != std::string::npos;
  }
  return true;
}

bool PtySession::wait_for_count(const std::string& text, size_t times, std::chrono::milliseconds timeout) {
  auto seen = [&] {
    size_t n = 0;
    // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t p = m_output.find(text); p != std::string::npos; p = m_output.find(text, p + 1)) ++n;
    return n >= times;
  };
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!seen()) {
    if (!pump(deadline)) return seen();
  }
  return true;
}

bool PtySession::wait_echo(bool on, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (echo_on() != on) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(2000);
  }
  return true;
}

int PtySession::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Output is drained first, because a child blocked on a full terminal buffer would never end.
  while (pump(deadline)) {
  }
  while (!m_exited) {
    int status = 0;
    pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      m_exited = true;
      // A child ended by SIGINT (2) gives 130. The stored status also answers later calls, which
      // must not wait for the same child again.
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    ::usleep(10000);
  }
  return m_status;
}

bool PtySession::echo_on() const {
  termios t{};
  if (::tcgetattr(m_master, &t) != 0) return false;
  return (t.c_lflag & ECHO) != 0;
}

std::map<std::string, std::string> tool_env(const std::string& home) {
  return {{"HOME", home},
          {"PATH", std::string(TANDARU_STUB_DIR) + ":/usr/local/bin:/usr/bin:/bin"},
          {"LANG", "C.UTF-8"},
          {"TERM", "xterm"},
          {"TANDARU_DEFAULTS_FILE", std::string(TANDARU_SOURCE_DIR) + "/config/defaults.yaml"},
          // Never the machine's hosts file.
          {"TANDARU_HOSTS_FILE", home + "/hosts"}};
}

}  // namespace tandaru::test
