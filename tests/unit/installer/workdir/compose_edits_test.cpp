/*
 * Runs remove_extra_hosts_blocks over a table of small compose texts and checks both the text that
 * remains and the number of blocks taken out. The cases cover list, compact and map entries,
 * blocks closed by the next key or the end of the text, and texts without such a block, which must
 * come back unchanged.
 */
#include "installer/workdir/compose_edits.hpp"

#include <gtest/gtest.h>

namespace tandaru::installer {
namespace {

TEST(ComposeFile, RemovesExtraHostsBlocks) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
    // Counts headers, not entries: the first case loses three entries under two headers and wants
    // 2.
    int blocks;
  } cases[] = {
      {"list form in two services",
       "services:\n  app:\n    image: a\n    extra_hosts:\n      - \"a.test:host-gateway\"\n      - b.test:1.2.3.4\n"
       "    ports: []\n  web:\n    extra_hosts:\n      - c.test:host-gateway\n  db:\n    image: d\n",
       "services:\n  app:\n    image: a\n    ports: []\n  web:\n  db:\n    image: d\n", 2},
      {"compact list form", "  web:\n    extra_hosts:\n    - c.test:host-gateway\n    - d.test:1.2.3.4\n    image: w\n",
       "  web:\n    image: w\n", 1},
      {"map form", "  web:\n    extra_hosts:\n      a.test: 1.2.3.4\n      b.test: host-gateway\n    image: w\n",
       "  web:\n    image: w\n", 1},
      {"a line at the header's level or less ends the block",
       "  a:\n    extra_hosts:\n      - x\n    image: i\n  b: {}", "  a:\n    image: i\n  b: {}", 1},
      {"blank and comment lines go only when the block goes on after them",
       "  extra_hosts:\n    - a\n\n    # old\n    - b\n  # next\n\n  image: x\n", "  # next\n\n  image: x\n", 1},
      {"an empty block and a header with trailing blanks", "x:\n  extra_hosts:   \ny: 1", "x:\ny: 1", 1},
      {"no blocks", "name: td\nservices: {}\n", "name: td\nservices: {}\n", 0},
      {"a key merely containing the word", "  my_extra_hosts:\n    - a\n", "  my_extra_hosts:\n    - a\n", 0},
  };
  for (const auto& c : cases) {
    // Text and count are compared separately, so a wrong count shows even when the remaining text
    // is right.
    auto got = remove_extra_hosts_blocks(c.text);
    EXPECT_EQ(got.text, c.want) << c.name;
    EXPECT_EQ(got.blocks, c.blocks) << c.name;
  }
}

}  // namespace
}  // namespace tandaru::installer
