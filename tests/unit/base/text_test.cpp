/*
 * Checks the text helpers: quoting, splitting, trimming, masking of control characters, padding,
 * and the parsing of integers and host names. Most cases are tables of input and expected output.
 * Many inputs hold multi-byte or broken UTF-8, because several helpers must work on whole code
 * points and still pass stray bytes through or escape them.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace tandaru::text {
namespace {

TEST(Quote, EscapesLikeAQuotedLiteral) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"", R"("")"},
      {R"(say "hi" \ now)", R"("say \"hi\" \\ now")"},
      {"a\tb\nc\r", R"("a\tb\nc\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"caf\xc3\xa9 \xe2\x9c\x85", "\"caf\xc3\xa9 \xe2\x9c\x85\""},  // printable UTF-8 kept
      {"bad\xff", R"("bad\xff")"},                                   // not UTF-8
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space
      {"\xef\xbb\xbf", R"("\ufeff")"},                               // byte-order mark
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Fields, SplitsAtRunsOfWhiteSpace) {
  EXPECT_EQ(fields("public camunda"), (std::vector<std::string>{"public", "camunda"}));
  EXPECT_EQ(fields(" \t camunda\n  public "), (std::vector<std::string>{"camunda", "public"}));
  EXPECT_EQ(fields("public,camunda"), (std::vector<std::string>{"public,camunda"}));
  // The literal is split because a hex escape takes in every hex digit that follows, and the
  // letter b would be read as part of it. The no-break space separates fields like a blank.
  EXPECT_EQ(fields("a\xc2\xa0"
                   "b"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(fields("   ").empty());
  EXPECT_TRUE(fields("").empty());
}

TEST(TrimSpace, RemovesAsciiAndUnicodeSpacesOnly) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"  a b \r", "a b"},
      {" \t\n a b \r\v\f", "a b"},
      {"\xe3\x80\x80x\xe3\x80\x80", "x"},
      {"\xc2\xa0x\xc2\x85", "x"},  // U+00A0 and U+0085
      {" \t ", ""},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},  // the euro sign is no space
      // A lead byte without its continuation is no U+00A0: only the blank goes.
      {"\xc2\x20", "\xc2"},
      {"\x20\xc2", "\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_space(c.in), c.want) << quote(c.in);
}

// One question mark stands for one control character, not for one byte: c2 9b encodes U+009B and
// gives a single mark. A lead byte cut off at the end is kept as it is.
TEST(Printable, ReplacesControlCharactersButKeepsTabsLinesAndUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"a\tb\nc", "a\tb\nc"},
      {"\x1b[31mred\x1b[0m", "?[31mred?[0m"},
      {"back\rspace\b\x7f", "back?space??"},
      {std::string("nul\0end", 7), "nul?end"},
      {"csi \xc2\x9b"
       "2J",
       "csi ?2J"},
      {"caf\xc3\xa9 \xc2\xa0\xf0\x9f\x9f\xa2", "caf\xc3\xa9 \xc2\xa0\xf0\x9f\x9f\xa2"},
      {"cut \xc2", "cut \xc2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(printable(in), want) << quote(in);
}

TEST(PrintableLine, MasksLineBreaksToo) {
  // A carriage return and a line feed are masked one by one, so the pair gives two marks; the tab
  // stays.
  EXPECT_EQ(printable_line("name\r\nnext\ttab\x1b[1m"), "name??next\ttab?[1m");
  EXPECT_EQ(printable_line("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(PadRight, CountsCodePointsAndNeverCuts) {
  EXPECT_EQ(pad_right("ab", 5), "ab   ");
  // The word has five bytes but four code points, so one blank is added to reach a width of 5.
  EXPECT_EQ(pad_right("caf\xc3\xa9", 5), "caf\xc3\xa9 ");
  EXPECT_EQ(pad_right("longer-than", 4), "longer-than");
}

// The lowest value has a magnitude one above INT64_MAX, so a parser that reads the digits as a
// positive number and negates it would refuse or overflow it.
TEST(ParseInt, AcceptsSignedDecimalsWithin64Bits) {
  struct Case {
    const char* in;
    bool ok;
    std::int64_t want;
  } cases[] = {
      {"5432", true, 5432},
      {"+15", true, 15},
      {"-1", true, -1},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"abc", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"0x10", false, 0},
      {"+-1", false, 0},
  };
  for (const auto& c : cases) {
    std::int64_t v = 0;
    EXPECT_EQ(parse_int(c.in, &v), c.ok) << c.in;
    // The output is compared only after success; what a failed parse leaves in it is not pinned
    // down.
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
}

TEST(IsHostName, LabelsLengthAndNumericLastLabel) {
  const std::string label63(63, 'a');
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"tandaru.localhost", true},
      {"minio.tandaru.localhost", true},
      {"A-1.b2.Test", true},
      {"localhost", true},
      {label63 + ".test", true},
      {label63 + "a.test", false},
      {"", false},
      {"a..b", false},
      {".a", false},
      {"a.", false},
      {"-a.test", false},
      {"a-.test", false},
      {"127.0.0.1", false},
      {"host.123", false},
      {"123.host", true},
      {"${NGINX_DOMAIN}", false},
      {"a.test:8443", false},
      {"a.test/x", false},
      {"a test", false},
      {"a_b.test", false},
      {"a'b.test", false},
      {"caf\xC3\xA9.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_host_name(c.name), c.ok) << c.name;
  // 253 characters is the longest name.
  std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // Three labels of 63, three dots and a label of 61 make 253.
  ASSERT_EQ(longest.size(), 253u);
  EXPECT_TRUE(is_host_name(longest));
  // The last label grows to 62 characters, still within its own limit, so only the total length
  // can refuse this name.
  EXPECT_FALSE(is_host_name(longest + "b"));
}

}  // namespace
}  // namespace tandaru::text
