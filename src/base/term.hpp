#pragma once
// What any interactive command needs from the terminal: the colour decision,
// the ANSI sequences, the raw-mode console (termios, behind the Console
// interface so tests can script it) and the line reader that every prompt of
// a process shares, so text typed ahead of a prompt is kept for the next one.
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/error.hpp"

namespace tandaru::term {

// End of input on the console (a read of zero bytes).
inline constexpr ErrorKind kEndOfInput{"EOF"};

namespace ansi {
inline constexpr const char* kReset = "\033[0m";
inline constexpr const char* kYellow = "\033[33m";
inline constexpr const char* kCyan = "\033[36m";
inline constexpr const char* kGreen = "\033[32m";
inline constexpr const char* kRed = "\033[31m";
inline constexpr const char* kBlue = "\033[34m";
inline constexpr const char* kBoldCyan = "\033[1m\033[36m";
inline constexpr const char* kReverseBold = "\033[7m\033[1m";
inline constexpr const char* kClearLine = "\033[2K";
}  // namespace ansi

// Colours are used when NO_COLOR is unset or empty and standard output is a
// terminal.
bool detect_color(const Env& env, bool stdout_is_terminal);

// `text` wrapped in `code` and the reset sequence when `color` is on, bare
// otherwise.
std::string paint(bool color, const char* code, std::string_view text);

// One buffered line reader over standard input, shared by every prompt.
class LineReader {
 public:
  struct Line {
    std::string text;  // without the line feed
    bool eof = false;  // input ended before a line feed
  };
  explicit LineReader(std::istream& in) : m_in(in) {}
  Result<Line> read_line();

 private:
  std::istream& m_in;
};

// The console behind standard input: raw mode for the menus and the no-echo
// line read for passwords.
class Console {
 public:
  virtual ~Console() = default;
  // Switches to raw mode (no echo, no line editing, Ctrl+C as byte 3,
  // arrow keys as escape sequences); false when that is refused.
  virtual bool enter_raw() = 0;
  // Puts back the mode that enter_raw found.
  virtual void restore() = 0;
  // One read of up to 8 bytes. End of input is an error of kind kEndOfInput.
  virtual Result<std::string> read_keys() = 0;
  // One line read with echo off (line feed not included). End of input
  // before anything was typed is an error of kind kEndOfInput.
  virtual Result<std::string> read_secret_line() = 0;
  // Puts back any mode this console changed; safe to call from the
  // interrupt watcher while the main thread is in a menu or password read.
  virtual void restore_on_exit() {}
};

// The real console on a file descriptor (standard input): termios, on
// Windows the console's input modes (with virtual-terminal input, so arrow
// keys arrive as the same escape sequences).
std::unique_ptr<Console> make_tty_console(int fd);

enum class StdStream { kIn = 0, kOut = 1, kErr = 2 };

// Whether the standard stream is a terminal (on Windows: a console).
bool is_terminal(StdStream stream);

// Readies the console for any command, once at start. On Windows: standard
// output and error are switched to binary mode (a line ends in a line feed
// alone, as everywhere), the output's virtual-terminal processing is
// switched on, so colour sequences work, and is not switched off again when
// the process ends; text written to and read from a console goes through its
// wide functions, so UTF-8 shows and arrives as typed whatever the console's
// code page. Nothing elsewhere.
void prepare_console();

}  // namespace tandaru::term
