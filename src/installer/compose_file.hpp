#pragma once
// Text edits of the working folder's docker-compose.yml.
#include <string>

namespace tandaru::installer {

struct ExtraHostsRemoved {
  std::string text;
  int blocks = 0;
};

// Drops every "extra_hosts:" block: the header line (trimmed text exactly
// "extra_hosts:") and the directly following "- " lines indented deeper than
// it. Every other line stays as it is; lines are joined by line feeds.
ExtraHostsRemoved remove_extra_hosts_blocks(const std::string& text);

}  // namespace tandaru::installer
