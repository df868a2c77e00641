/*
 * Checks the removal of `extra_hosts:` headers, with the deeper-indented items directly below
 * them, from compose text that is handled line by line, and the count of headers removed.
 */
#include "installer/compose_file.hpp"

#include <gtest/gtest.h>

namespace tandaru::installer {
namespace {

// A comment line ends a block, so the `- b` after it stays. A header without items still counts as
// one, and text that lacks a final line break does not gain one.
TEST(ComposeFile, RemovesExtraHostsBlocks) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
    int blocks;
  } cases[] = {
      {"two services",
       "services:\n  app:\n    image: a\n    extra_hosts:\n      - \"a.test:host-gateway\"\n      - b.test:1.2.3.4\n"
       "    ports: []\n  web:\n    extra_hosts:\n    - c.test:host-gateway\n    image: w\n",
       "services:\n  app:\n    image: a\n    ports: []\n  web:\n    - c.test:host-gateway\n    image: w\n", 2},
      {"items end at the first other line", "  extra_hosts:\n    - a\n    # note\n    - b\n", "    # note\n    - b\n",
       1},
      {"an empty block and a header with trailing blanks", "x:\n  extra_hosts:   \ny: 1", "x:\ny: 1", 1},
      {"no blocks", "name: td\nservices: {}\n", "name: td\nservices: {}\n", 0},
      {"a key merely containing the word", "  my_extra_hosts:\n    - a\n", "  my_extra_hosts:\n    - a\n", 0},
  };
  for (const auto& c : cases) {
    auto got = remove_extra_hosts_blocks(c.text);
    EXPECT_EQ(got.text, c.want) << c.name;
    EXPECT_EQ(got.blocks, c.blocks) << c.name;
  }
}

}  // namespace
}  // namespace tandaru::installer
