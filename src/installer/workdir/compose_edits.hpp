#pragma once
// Text edits of the working folder's docker-compose.yml.
#include <string>

namespace tandaru::installer {

struct ExtraHostsRemoved {
  std::string text;
  int blocks = 0;
};

// Drops every "extra_hosts:" block whole, so that what remains is still a
// valid compose file: the header line (trimmed text exactly "extra_hosts:"),
// the directly following lines indented deeper than it (list items or map
// entries), and "- " lines at the header's own indentation (the compact list
// form). A blank or comment line inside a block goes with it only when
// another line of the block follows. Every other line stays as it is; lines
// are joined by line feeds.
ExtraHostsRemoved remove_extra_hosts_blocks(const std::string& text);

}  // namespace tandaru::installer
