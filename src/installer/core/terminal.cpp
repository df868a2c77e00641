/*
 * Asks the user questions and returns either the answer or an error, with a stop by the user kept
 * apart from a failed read. A menu takes one of three paths: the --yes default, a raw-mode loop
 * that redraws itself in place with escape sequences, or a numbered list built on the line prompt.
 * The fill functions sit on top of the prompts and leave a value that is already set alone. Text
 * printed here goes through one write function, which also feeds the tee.
 */
#include "installer/core/terminal.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/text.hpp"
#include "installer/core/options.hpp"

namespace tandaru::installer {

namespace {

namespace ansi = term::ansi;
using term::Console;

constexpr char kCtrlC = 3;
constexpr char kEsc = 27;

Error stopped() { return Error(kStoppedByUser); }

// The next non-empty key sequence of a menu; end of input and Ctrl+C both
// mean the user stopped.
Result<std::string> next_menu_keys(Console& console) {
  for (;;) {
    auto keys = console.read_keys();
    if (!keys) return keys.error().is(term::kEndOfInput) ? stopped() : keys.error();
    // The menu loops index the first character without a check, so an empty read must not reach
    // them.
    if (keys->empty()) continue;
    if ((*keys)[0] == kCtrlC) return stopped();
    return keys;
  }
}

// Restores the console on every way out of a menu.
class RawGuard {
 public:
  explicit RawGuard(Console& c) : m_console(c) {}
  ~RawGuard() { m_console.restore(); }
  // Not copyable, since each copy would restore the console once more when destroyed.
  RawGuard(const RawGuard&) = delete;
  RawGuard& operator=(const RawGuard&) = delete;

 private:
  Console& m_console;
};

// A whole number as the numbered menus accept it (optional sign, digits).
std::optional<long> parse_whole(const std::string& s) {
  if (s.empty()) return std::nullopt;
  size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (start == s.size()) return std::nullopt;
  long v = 0;
  // std::from_chars does not accept a leading plus, so the sign is stepped over here and applied
  // at the return: "+2" gives 2 and "-2" gives -2.
  const char* first = s.data() + start;
  const char* last = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(first, last, v);
  // Both tests are needed: "2x" parses as 2 but stops short of the end, while a number too large
  // for a long reports a range error.
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return s[0] == '-' ? -v : v;
}

}  // namespace

Terminal::Terminal(std::ostream& out, std::istream& in, bool color, std::shared_ptr<Console> console)
    : m_out(out), m_reader(in), m_color(color), m_console(std::move(console)) {}

std::unique_ptr<Terminal> Terminal::from_context(AppContext& ctx) {
  // A console left null is what later sends menus to the numbered form and password prompts to the
  // line reader.
  std::unique_ptr<Console> console;
  if (ctx.stdin_is_terminal) console = term::make_tty_console(0);
  return std::make_unique<Terminal>(*ctx.out, *ctx.in, ctx.color, std::move(console));
}

void Terminal::write(std::string_view text) {
  m_out << text;
  // Prompts end without a line feed, so without the flush they could sit in the buffer while the
  // program already waits for input.
  m_out.flush();
  // The tee gets the text exactly as printed, colour codes and cursor movements included.
  if (m_tee) m_tee(text);
}

void Terminal::print_error(const Error& err) { print_error(err.message()); }

void Terminal::print_error(std::string_view text) { write(paint(ansi::kRed, text) + "\n"); }

// Raw mode is requested last, so a missing console or disabled colours return false with the
// console untouched; the callers create no guard in that case.
bool Terminal::try_raw() { return m_console != nullptr && m_color && m_console->enter_raw(); }

Error Terminal::input_ended(const std::string& prompt) {
  if (m_console == nullptr) m_input_ended_at = prompt;
  return stopped();
}

void Terminal::show_assumed(const std::string& question, const std::string& answer) {
  write(question + " " + answer + " (--yes)\n");
}

Result<int> Terminal::select_option(const std::string& title, const std::vector<std::string>& options) {
  // An empty list has no first option to assume, so it passes this shortcut even under --yes.
  if (m_assume_yes && !options.empty()) {
    show_assumed(title, options[0]);
    return 0;
  }
  if (!try_raw()) return select_option_fallback(title, options);
  RawGuard guard(*m_console);
  return select_option_raw(title, options);
}

Result<int> Terminal::select_option_raw(const std::string& title, const std::vector<std::string>& options) {
  const int count = static_cast<int>(options.size());
  int current = 0;
  auto draw = [&] {
    std::string s;
    for (int i = 0; i < count; ++i) {
      s += ansi::kClearLine;
      const auto& opt = options[static_cast<size_t>(i)];
      s += i == current ? paint(ansi::kReverseBold, "> " + opt + " ") : "  " + opt + "  ";
      // Both characters are written because in raw mode a bare line feed may not return to the
      // first column.
      s += "\r\n";
    }
    write(s);
  };
  write(paint(ansi::kBoldCyan, title) + " (pilih dengan panah atas/bawah, enter untuk memilih)\r\n");
  draw();
  for (;;) {
    auto keys = next_menu_keys(*m_console);
    if (!keys) return keys.error();
    const std::string& k = *keys;
    if (k[0] == '\r' || k[0] == '\n') return current;
    // The up and down arrows arrive as ESC [ A and ESC [ B. The selection stops at both ends
    // instead of wrapping, and a lone Esc matches nothing and is ignored.
    if (k.size() >= 3 && k[0] == kEsc && k[1] == '[') {
      if (k[2] == 'A' && current > 0) --current;
      if (k[2] == 'B' && current < count - 1) ++current;
      // Each drawing leaves the cursor on the line below the last option, so with 3 options moving
      // up 3 lines lands on the first one again.
      write(fmt::format("\033[{}A", count));
      draw();
    }
  }
}

Result<int> Terminal::select_option_fallback(const std::string& title, const std::vector<std::string>& options) {
  std::string s = title + "\n";
  for (size_t i = 0; i < options.size(); ++i) s += fmt::format("  {}. {}\n", i + 1, options[i]);
  write(s);
  const long count = static_cast<long>(options.size());
  for (;;) {
    auto answer = prompt_input(fmt::format("Choose 1-{} (enter for 1)", count));
    // When input is not a console, prompt_input has already recorded its own label. The record is
    // renamed only if present, so a stop at a console still leaves none.
    if (!answer) {
      // The menu is the question, not its "Choose" line.
      if (m_input_ended_at) m_input_ended_at = title;
      return answer.error();
    }
    if (answer->empty()) return 0;
    auto n = parse_whole(*answer);
    // The range is tested on the long, before the cast to int, so a huge number is refused rather
    // than cut down. With 3 options, "3" returns index 2 and "4" is asked again.
    if (!n || *n < 1 || *n > count) {
      warnf("Invalid choice.\n");
      continue;
    }
    return static_cast<int>(*n - 1);
  }
}

Result<ToggleChoice> Terminal::toggle_menu(const std::string& title, const std::vector<ToggleRow*>& rows,
                                           bool offer_back) {
  // Under --yes the flags behind the rows keep the values they came with.
  if (m_assume_yes) {
    show_assumed(title, "Continue");
    return ToggleChoice::kContinue;
  }
  if (!try_raw()) {
    auto st = toggle_menu_fallback(rows);
    if (!st) return st.error();
    // The fallback has no Back choice, so success means Continue even when offer_back is set.
    return ToggleChoice::kContinue;
  }
  RawGuard guard(*m_console);
  return toggle_menu_raw(title, rows, offer_back);
}

Result<ToggleChoice> Terminal::toggle_menu_raw(const std::string& title, const std::vector<ToggleRow*>& rows,
                                               bool offer_back) {
  std::vector<std::string> buttons{"Continue"};
  if (offer_back) buttons.emplace_back("Back");
  // Rows and buttons share one run of positions: with 5 rows, 0 to 4 are rows, 5 is Continue and
  // 6, if offered, is Back.
  const int row_count = static_cast<int>(rows.size());
  const int total = row_count + static_cast<int>(buttons.size());
  size_t width = 0;
  for (const auto* r : rows) width = std::max(width, r->name.size());
  int current = 0;
  auto draw = [&] {
    std::string s;
    for (int i = 0; i < row_count; ++i) {
      const ToggleRow& r = *rows[static_cast<size_t>(i)];
      std::string name = r.name + std::string(width - r.name.size(), ' ');
      // The flag is read again on each drawing, which is how a flip becomes visible.
      bool ext = *r.external;
      const std::string& label = ext ? r.external_label : r.local_label;
      s += ansi::kClearLine;
      if (i == current) {
        s += paint(ansi::kReverseBold, fmt::format("> {} : {} ", name, label));
      } else {
        s += "  " + name + " : " + (ext ? paint(ansi::kYellow, label) : label);
      }
      s += "\r\n";
    }
    for (int b = 0; b < static_cast<int>(buttons.size()); ++b) {
      const std::string& button = buttons[static_cast<size_t>(b)];
      s += ansi::kClearLine;
      s += row_count + b == current ? paint(ansi::kReverseBold, "> " + button + " ") : "  " + button;
      s += "\r\n";
    }
    write(s);
  };
  auto redraw = [&] {
    write(fmt::format("\033[{}A", total));
    draw();
  };
  auto flip = [&](int pos) {
    // Buttons have no flag; this test keeps space and the side arrows on a button from indexing
    // past the rows.
    if (pos < row_count) {
      // The caller's flag changes at once, so flips made before Back or Ctrl+C stay in place.
      bool* flag = rows[static_cast<size_t>(pos)]->external;
      *flag = !*flag;
    }
  };
  // The title and hint are printed once, above the area that redraw moves over, so they do not
  // count towards total.
  write(paint(ansi::kBoldCyan, title) + "\r\n");
  write(
      "(panah atas/bawah pindah, enter/spasi ganti local<->external, enter "
      "di Continue untuk lanjut)\r\n");
  draw();
  for (;;) {
    auto keys = next_menu_keys(*m_console);
    if (!keys) return keys.error();
    const std::string& k = *keys;
    if (k[0] == '\r' || k[0] == '\n') {
      if (current == row_count) return ToggleChoice::kContinue;
      // Reached only when Back was added, because the selection cannot go beyond total - 1.
      if (current == row_count + 1) return ToggleChoice::kBack;
      flip(current);
      redraw();
      continue;
    }
    if (k[0] == ' ') {
      flip(current);
      redraw();
      continue;
    }
    if (k.size() >= 3 && k[0] == kEsc && k[1] == '[') {
      if (k[2] == 'A' && current > 0) --current;
      if (k[2] == 'B' && current < total - 1) ++current;
      // Right and left both flip, as there are just two states.
      if (k[2] == 'C' || k[2] == 'D') flip(current);
      redraw();
    }
  }
}

Status Terminal::toggle_menu_fallback(const std::vector<ToggleRow*>& rows) {
  for (ToggleRow* r : rows) {
    // Index 1 is the external label. Enter picks the first choice, local, whatever the flag held
    // before.
    auto choice = select_option_fallback(r->name + " mode:", {r->local_label, r->external_label});
    if (!choice) return choice.error();
    *r->external = *choice == 1;
  }
  return {};
}

Result<std::string> Terminal::prompt_input(const std::string& label) {
  for (;;) {
    write(label + ": ");
    auto line = m_reader.read_line();
    if (!line) return line.error();
    std::string answer = text::trim_space(line->text);
    // Text on a last line without a line feed still counts as an answer; input has ended only when
    // nothing is left after trimming.
    if (line->eof && answer.empty()) return input_ended(label);
    if (!refused_line_break(answer)) return answer;
  }
}

Result<std::string> Terminal::prompt_password(const std::string& label) {
  for (;;) {
    write(label + ": ");
    std::string answer;
    if (m_console == nullptr) {
      // Piped input: the secret is the next line of the shared reader.
      auto line = m_reader.read_line();
      write("\n");
      if (!line) return line.error();
      answer = text::trim_space(line->text);
      if (line->eof && answer.empty()) return input_ended(label);
    } else {
      auto secret = m_console->read_secret_line();
      // The Enter key is not echoed either, so the line is ended here, before the result is
      // examined.
      write("\n");
      if (!secret) {
        if (secret.error().is(term::kEndOfInput)) return stopped();
        return secret.error();
      }
      // Trimming applies to secrets too, so spaces around a typed password are dropped.
      answer = text::trim_space(*secret);
    }
    if (!refused_line_break(answer)) return answer;
  }
}

bool Terminal::refused_line_break(const std::string& answer) {
  if (!has_line_break(answer)) return false;
  warnf("Value cannot contain a line break.\n");
  return true;
}

Result<std::string> Terminal::prompt_required(const std::string& label) {
  for (;;) {
    auto answer = prompt_input(label);
    if (!answer) return answer.error();
    if (!answer->empty()) return answer;
    warnf("Value cannot be empty.\n");
  }
}

Status Terminal::fill_required(std::string& value, const std::string& label) {
  if (!value.empty()) return {};
  // The value is assigned only after the prompt succeeds, so a stop leaves it empty.
  auto answer = prompt_required(label);
  if (!answer) return answer.error();
  value = std::move(*answer);
  return {};
}

Status Terminal::fill_with_default(std::string& value, const std::string& label, const std::string& def) {
  if (!value.empty()) return {};
  const std::string question = fmt::format("{} (enter for {})", label, def);
  if (m_assume_yes) {
    show_assumed(question + ":", def);
    value = def;
    return {};
  }
  auto answer = prompt_input(question);
  if (!answer) return answer.error();
  if (answer->empty()) {
    value = def;
  } else {
    value = std::move(*answer);
  }
  return {};
}

Status Terminal::fill_secret(std::string& value, const std::string& label) {
  if (!value.empty()) return {};
  auto answer = prompt_password(label);
  if (!answer) return answer.error();
  // An empty secret is an error at once, unlike in fill_required, which asks again.
  if (answer->empty()) return Error(fmt::format("{} cannot be empty", label));
  value = std::move(*answer);
  return {};
}

Status Terminal::fill_optional(std::string& value, const std::string& label) {
  if (!value.empty()) return {};
  // Both --yes and a plain Enter leave the value empty. Empty also means not yet asked, so a
  // second call puts the question again.
  if (m_assume_yes) {
    show_assumed(label + " (enter for none):", "none");
    return {};
  }
  auto answer = prompt_input(label + " (enter for none)");
  if (!answer) return answer.error();
  value = std::move(*answer);
  return {};
}

}  // namespace tandaru::installer
