/*
 * Checks when colour is used, how paint wraps text in escape codes, and how LineReader reports the
 * end of its input.
 */
#include "base/term.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace tandaru::term {
namespace {

TEST(TermColor, DetectColorAndPaint) {
  struct Case {
    std::map<std::string, std::string> env;
    bool tty;
    bool want;
  } cases[] = {
      {{}, true, true},
      {{}, false, false},
      {{{"NO_COLOR", "1"}}, true, false},
      {{{"NO_COLOR", ""}}, true, true},
  };
  // NO_COLOR turns colour off only when it has a value, and output that is no terminal gets none.
  for (const auto& c : cases) EXPECT_EQ(detect_color(Env(c.env), c.tty), c.want);
  EXPECT_EQ(paint(true, ansi::kRed, "x"), "\033[31mx\033[0m");
  EXPECT_EQ(paint(false, ansi::kRed, "x"), "x");
}

TEST(TermLineReader, LinesAndTheLastPartialLine) {
  std::istringstream in("one\ntwo");
  LineReader reader(in);
  auto a = reader.read_line();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, "one");
  EXPECT_FALSE(a->eof);
  auto b = reader.read_line();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->text, "two");
  EXPECT_TRUE(b->eof);
  // Reading past the end still succeeds, with empty text and eof set, so a caller's loop has to
  // stop on eof and not wait for a failed result.
  auto c = reader.read_line();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->text, "");
  EXPECT_TRUE(c->eof);
}

}  // namespace
}  // namespace tandaru::term
