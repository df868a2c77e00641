/*
 * Filters a compose file's text line by line in one pass, without parsing YAML. A header line
 * opens a block, its lines are dropped, and the first line that belongs elsewhere closes it and is
 * then itself tested as a header. Blank and comment lines wait until a later line settles where
 * they belong.
 */
#include "installer/workdir/compose_edits.hpp"

#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace tandaru::installer {

namespace {

size_t indentation(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

}  // namespace

ExtraHostsRemoved remove_extra_hosts_blocks(const std::string& text) {
  ExtraHostsRemoved out;
  // An empty first line leaves out.text empty, so the text alone cannot tell whether a line feed
  // is due.
  bool first = true;
  auto keep = [&](std::string_view line) {
    if (!first) out.text += '\n';
    out.text += line;
    first = false;
  };
  bool in_block = false;
  size_t header_indent = 0;
  // Blank and comment lines met inside a block: dropped when the block goes
  // on after them, kept when it ends.
  std::vector<std::string_view> held;
  std::string_view rest(text);
  for (;;) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    std::string trimmed = text::trim_space(line);
    bool dropped = false;
    if (in_block) {
      const size_t indent = indentation(line);
      if (trimmed.empty() || trimmed[0] == '#') {
        held.push_back(line);
        dropped = true;
      } else if (indent > header_indent || (indent == header_indent && trimmed.rfind("- ", 0) == 0)) {
        held.clear();
        dropped = true;
      } else {
        in_block = false;
        for (std::string_view h : held) keep(h);
        held.clear();
      }
    }
    if (!dropped) {
      if (trimmed == "extra_hosts:") {
        in_block = true;
        header_indent = indentation(line);
        ++out.blocks;
      } else {
        keep(line);
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // Reached with waiting lines when the text ends inside a block; the empty piece after a final
  // line feed is among them, so "a:\nextra_hosts:\n  - x\n" becomes "a:\n".
  for (std::string_view h : held) keep(h);
  return out;
}

}  // namespace tandaru::installer
