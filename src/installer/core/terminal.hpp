#pragma once
// The installer's terminal interaction: coloured output lines, arrow-key
// menus in raw console mode with numbered fallbacks, a menu of local/external
// toggles, and line, password and required-value prompts with the "fill"
// operations that ask only while a value is still empty.
//
// Everything is written to one output stream and read from the shared line
// reader; the raw console comes from base/term.
#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_context.hpp"
#include "base/error.hpp"
#include "base/term.hpp"

namespace tandaru::installer {

// The user ended input: Ctrl+C in a menu, or end of input at a prompt.
inline constexpr ErrorKind kStoppedByUser{"stopped by user"};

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
  Terminal(std::ostream& out, std::istream& in, bool color, std::shared_ptr<term::Console> console);
  // The process's terminal: ctx.out, ctx.in, ctx.color, and a termios console
  // on standard input when it is a terminal.
  static std::unique_ptr<Terminal> from_context(AppContext& ctx);

  bool color() const { return m_color; }
  std::ostream& out() { return m_out; }
  term::Console* console() { return m_console.get(); }
  std::shared_ptr<term::Console> shared_console() { return m_console; }

  // With --yes every question that has a default takes it without reading
  // input: a menu its first option (the default of the numbered form), a
  // toggle menu Continue, a prompt with a default that default, an optional
  // value none. Questions without a default (required values, secrets, the
  // folder prompt) still read input.
  void set_assume_yes(bool yes) { m_assume_yes = yes; }
  bool assume_yes() const { return m_assume_yes; }
  // The prompt or menu at which input that is not a terminal (a pipe, a
  // file, a closed standard input) ended, once that happened; a script's
  // input running out is then a failure, not the user stopping.
  const std::optional<std::string>& input_ended_at() const { return m_input_ended_at; }

  // `text` wrapped in `code` and the reset sequence when colours are on,
  // bare otherwise.
  std::string paint(const char* code, std::string_view text) const { return term::paint(m_color, code, text); }

  // Print the formatted text in yellow, cyan or green; no line feed added.
  template <class... A>
  void warnf(fmt::format_string<A...> f, A&&... args) {
    write(paint(term::ansi::kYellow, fmt::format(f, std::forward<A>(args)...)));
  }
  template <class... A>
  void infof(fmt::format_string<A...> f, A&&... args) {
    write(paint(term::ansi::kCyan, fmt::format(f, std::forward<A>(args)...)));
  }
  template <class... A>
  void successf(fmt::format_string<A...> f, A&&... args) {
    write(paint(term::ansi::kGreen, fmt::format(f, std::forward<A>(args)...)));
  }
  // The error's text in red, then a line feed.
  void print_error(const Error& err);
  void print_error(std::string_view text);
  void write(std::string_view text);
  // Receives every text written from now on (the run's log).
  void set_tee(std::function<void(std::string_view)> tee) { m_tee = std::move(tee); }

  // Menus. The arrow-key form runs when standard input is a console, colours
  // are on and raw mode is granted; otherwise the numbered fallback runs.
  Result<int> select_option(const std::string& title, const std::vector<std::string>& options);
  Result<int> select_option_fallback(const std::string& title, const std::vector<std::string>& options);
  Result<ToggleChoice> toggle_menu(const std::string& title, const std::vector<ToggleRow*>& rows, bool offer_back);
  Status toggle_menu_fallback(const std::vector<ToggleRow*>& rows);

  // Prompts: "<label>: " and one line, trimmed. An answer holding a line
  // break (a CR or NUL inside the line), which no value of .env may hold, is
  // refused with a warning and asked again.
  Result<std::string> prompt_input(const std::string& label);
  // No echo on a console; from the shared reader when input is not a console.
  // Refuses line breaks as prompt_input does.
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
  // The stop of input that ended at `prompt`; remembered when input is not
  // a terminal.
  Error input_ended(const std::string& prompt);
  // Prints the question and the default it takes under --yes.
  void show_assumed(const std::string& question, const std::string& answer);
  // True, after the warning, when `answer` holds a line break.
  bool refused_line_break(const std::string& answer);
  Result<int> select_option_raw(const std::string& title, const std::vector<std::string>& options);
  Result<ToggleChoice> toggle_menu_raw(const std::string& title, const std::vector<ToggleRow*>& rows, bool offer_back);

  std::ostream& m_out;
  term::LineReader m_reader;
  bool m_color;
  std::shared_ptr<term::Console> m_console;
  bool m_assume_yes = false;
  std::function<void(std::string_view)> m_tee;
  std::optional<std::string> m_input_ended_at;
};

}  // namespace tandaru::installer
