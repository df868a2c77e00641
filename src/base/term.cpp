/*
 * Decides on colour, wraps text in colour sequences and reads prompt input line by line, telling a
 * failed stream from one that has ended.
 */
#include "base/term.hpp"

namespace tandaru::term {

bool detect_color(const Env& env, bool stdout_is_terminal) {
  if (!env.get("NO_COLOR").empty()) return false;
  return stdout_is_terminal;
}

std::string paint(bool color, const char* code, std::string_view text) {
  if (!color) return std::string(text);
  std::string s(code);
  s.append(text);
  s.append(ansi::kReset);
  return s;
}

Result<LineReader::Line> LineReader::read_line() {
  Line line;
  if (m_in.bad()) return Error("read error on standard input");
  if (std::getline(m_in, line.text)) {
    if (m_in.eof()) line.eof = true;  // last line without a line feed
    return line;
  }
  if (m_in.bad()) return Error("read error on standard input");
  // Nothing was left to read: after "abc\n", the second call returns empty text with eof set.
  line.eof = true;
  return line;
}

}  // namespace tandaru::term
