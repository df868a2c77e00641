/*
 * Copies the text line by line without the blocks; in_block and header_indent carry over from line
 * to line which list items still belong to a header.
 */
#include "installer/compose_file.hpp"

#include <string_view>

#include "base/term.hpp"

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
  std::string_view rest(text);
  bool first = true;
  bool in_block = false;
  size_t header_indent = 0;
  for (;;) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    std::string trimmed = term::trim(line);
    if (in_block && trimmed.rfind("- ", 0) == 0 && indentation(line) > header_indent) {
      // a list item of the block: dropped
    } else if (trimmed == "extra_hosts:") {
      in_block = true;
      header_indent = indentation(line);
      ++out.blocks;
    } else {
      // Any other line ends the block, even a blank one, so "- " items after it are kept.
      in_block = false;
      // A flag rather than a test for empty output, so a blank first line keeps its line feed.
      if (!first) out.text += '\n';
      out.text += line;
      first = false;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace tandaru::installer
