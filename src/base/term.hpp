#pragma once
// Terminal interaction of the interactive commands: coloured output lines,
// arrow-key menus in raw console mode with numbered fallbacks, a menu of
// local/external toggles, and line, password and required-value prompts with
// the "fill" operations that ask only while a value is still empty.
//
// Everything is written to one output stream and read from one shared line
// reader, so text typed ahead of a prompt is kept for the next one. The raw
// console (termios) is behind the Console interface; tests script it.
#include <fmt/format.h>

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"

namespace tandaru::term {

// The user ended input: Ctrl+C in a menu, or end of input at a prompt.
inline constexpr ErrorKind kStoppedByUser{"stopped by user"};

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

// The real console on a file descriptor (standard input), through termios.
std::unique_ptr<Console> make_tty_console(int fd);

// A row of the toggle menu: a name and the flag it shows and flips.
struct ToggleRow {
  std::string name;
  std::string local_label;
  std::string external_label;
  bool* external = nullptr;
};

// What toggle_menu returns when the user leaves it.
enum class ToggleChoice { kContinue = 0, kBack = 1 };

class Terminal {
 public:
  // `console` is null when standard input is not a terminal.
  Terminal(std::ostream& out, std::istream& in, bool color, std::shared_ptr<Console> console);
  // The process's terminal: ctx.out, ctx.in, ctx.color, and a termios console
  // on standard input when it is a terminal.
  static std::unique_ptr<Terminal> from_context(AppContext& ctx);

  bool color() const { return m_color; }
  std::ostream& out() { return m_out; }
  LineReader& reader() { return m_reader; }
  Console* console() { return m_console.get(); }
  std::shared_ptr<Console> shared_console() { return m_console; }

  // `text` wrapped in `code` and the reset sequence when colours are on,
  // bare otherwise.
  std::string paint(const char* code, std::string_view text) const;

  // Print the formatted text in yellow, cyan or green; no line feed added.
  template <class... A>
  void warnf(fmt::format_string<A...> f, A&&... args) {
    write(paint(ansi::kYellow, fmt::format(f, std::forward<A>(args)...)));
  }
  template <class... A>
  void infof(fmt::format_string<A...> f, A&&... args) {
    write(paint(ansi::kCyan, fmt::format(f, std::forward<A>(args)...)));
  }
  template <class... A>
  void successf(fmt::format_string<A...> f, A&&... args) {
    write(paint(ansi::kGreen, fmt::format(f, std::forward<A>(args)...)));
  }
  // The error's text in red, then a line feed.
  void print_error(const Error& err);
  void print_error(std::string_view text);
  void write(std::string_view text);

  // Menus. The arrow-key form runs when standard input is a console, colours
  // are on and raw mode is granted; otherwise the numbered fallback runs.
  Result<int> select_option(const std::string& title, const std::vector<std::string>& options);
  Result<int> select_option_fallback(const std::string& title, const std::vector<std::string>& options);
  Result<ToggleChoice> toggle_menu(const std::string& title, const std::vector<ToggleRow*>& rows, bool offer_back);
  Status toggle_menu_fallback(const std::vector<ToggleRow*>& rows);

  // Prompts: "<label>: " and one line, trimmed.
  Result<std::string> prompt_input(const std::string& label);
  // No echo on a console; from the shared reader when input is not a console.
  Result<std::string> prompt_password(const std::string& label);
  // Asks again until the answer is not empty.
  Result<std::string> prompt_required(const std::string& label);

  // The fill operations ask only while `value` is empty.
  Status fill_required(std::string& value, const std::string& label);
  Status fill_with_default(std::string& value, const std::string& label, const std::string& def);
  Status fill_secret(std::string& value, const std::string& label);
  Status fill_optional(std::string& value, const std::string& label);

 private:
  // True when raw mode was entered (the caller must restore).
  bool try_raw();
  Result<int> select_option_raw(const std::string& title, const std::vector<std::string>& options);
  Result<ToggleChoice> toggle_menu_raw(const std::string& title, const std::vector<ToggleRow*>& rows, bool offer_back);

  std::ostream& m_out;
  LineReader m_reader;
  bool m_color;
  std::shared_ptr<Console> m_console;
};

// Surrounding white space removed.
std::string trim(std::string_view s);

}  // namespace tandaru::term
