/*
 * Implements the console on a POSIX descriptor with termios. Both mode switches, for raw keys and
 * for the no-echo line, go through change_mode, which records the old mode so that restore can put
 * it back. A mutex guards the saved mode and its flags, because restore_on_exit may come from
 * another thread. The reads run outside that lock, so a blocked read does not hold up the
 * restoring.
 */
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/term.hpp"

namespace tandaru::term {

namespace {

class TtyConsole final : public Console {
 public:
  explicit TtyConsole(int fd) : m_fd(fd) {}
  ~TtyConsole() override { restore(); }

  bool enter_raw() override {
    termios old{};
    if (::tcgetattr(m_fd, &old) != 0) return false;
    termios raw = old;
    // With ICRNL off, Enter arrives as "\r" instead of "\n".
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    // Without output processing a line feed no longer returns to the first column, so text printed
    // in raw mode needs its own "\r".
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    // A read waits for at least one byte, with no timeout.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return change_mode(old, raw);
  }

  void restore() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // TCSANOW keeps typed-ahead input. The flag makes a second call, such as the destructor's, do
    // nothing.
    if (m_changed) ::tcsetattr(m_fd, TCSANOW, &m_saved);
    m_changed = false;
  }

  // After this no mode change happens any more: the process is ending.
  void restore_on_exit() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closing = true;
    if (m_changed) ::tcsetattr(m_fd, TCSANOW, &m_saved);
    m_changed = false;
  }

  Result<std::string> read_keys() override {
    char buf[8];
    for (;;) {
      ssize_t n = ::read(m_fd, buf, sizeof buf);
      if (n > 0) return std::string(buf, static_cast<size_t>(n));
      if (n == 0) return Error(kEndOfInput);
      if (errno == EINTR) continue;
      return Error(std::string("read: ") + std::strerror(errno));
    }
  }

  Result<std::string> read_secret_line() override {
    // Echo off, line editing and Ctrl+C as usual.
    termios old{};
    if (::tcgetattr(m_fd, &old) == 0) {
      termios noecho = old;
      noecho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      noecho.c_lflag |= ICANON | ISIG;
      noecho.c_iflag |= ICRNL;
      (void)change_mode(old, noecho);
    }
    std::string line;
    Status status;
    for (;;) {
      // One byte at a time, so nothing typed after the line feed is taken from the next reader.
      char c = 0;
      ssize_t n = ::read(m_fd, &c, 1);
      if (n == 1) {
        if (c == '\n') break;
        if (c != '\r') line.push_back(c);
        continue;
      }
      if (n == 0) {
        // Text typed before the end of input still counts as a line.
        if (line.empty()) status = Error(kEndOfInput);
        break;
      }
      if (errno == EINTR) continue;
      status = Error(std::string("read: ") + std::strerror(errno));
      break;
    }
    restore();
    if (!status) return status.error();
    return line;
  }

 private:
  // Saves `old` for restore and switches to `mode`, unless the process is
  // already ending (the interrupt watcher has put the console back).
  bool change_mode(const termios& old, const termios& mode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closing) return false;
    // Replaces the earlier saved mode, so restore has to come between two mode changes; otherwise
    // the first original is lost.
    m_saved = old;
    m_changed = true;
    if (::tcsetattr(m_fd, TCSANOW, &mode) == 0) return true;
    ::tcsetattr(m_fd, TCSANOW, &m_saved);
    m_changed = false;
    return false;
  }

  int m_fd;
  std::mutex m_mutex;
  termios m_saved{};
  bool m_changed = false;
  bool m_closing = false;
};

}  // namespace

std::unique_ptr<Console> make_tty_console(int fd) { return std::make_unique<TtyConsole>(fd); }

// The enumerators' values are the descriptor numbers 0, 1 and 2.
bool is_terminal(StdStream stream) { return ::isatty(static_cast<int>(stream)) == 1; }

void prepare_console() {}

}  // namespace tandaru::term
