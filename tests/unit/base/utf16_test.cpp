/*
 * Checks conversion between UTF-8 and UTF-16 in both directions, first with valid text that must
 * survive a round trip, then with broken input, which is replaced by U+FFFD and not reported as an
 * error.
 */
#include "base/utf16.hpp"

#include <gtest/gtest.h>

namespace tandaru {
namespace {

TEST(Utf16, RoundTripsEveryPlane) {
  const std::string texts[] = {
      "", "ascii", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x8e\x89 party", std::string("nul\0in", 6)};
  for (const auto& t : texts) EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(t)), t) << t;
  // U+1F389 lies above U+FFFF and needs a surrogate pair: less 0x10000 it is 0xF389, whose upper
  // bits 0x3C give D83C and lower ten bits 0x389 give DF89.
  EXPECT_EQ(utf8_to_utf16("\xf0\x9f\x8e\x89"), (std::u16string{0xD83C, 0xDF89}));
  EXPECT_EQ(utf8_to_utf16("\xc3\xa9"), std::u16string(1, 0xE9));
}

TEST(Utf16, ReplacesWhatIsNotUnicode) {
  const std::u16string bad(1, 0xFFFD);
  struct Case {
    std::string in;
    std::u16string want;
  } cases[] = {
      {"\xff", bad},
      {"\xc3", bad},                                // cut short
      {"\xc0\xaf", bad + bad},                      // overlong "/"
      {"\xed\xa0\x80", bad + bad + bad},            // an encoded surrogate
      {"\xf4\x90\x80\x80", bad + bad + bad + bad},  // beyond U+10FFFF
      {"a\x80z", u"a" + bad + u"z"},
  };
  // In these cases each byte of a bad sequence gets its own replacement, so the three bytes of an
  // encoded surrogate give three.
  for (const auto& c : cases) EXPECT_EQ(utf8_to_utf16(c.in), c.want) << c.in;
  EXPECT_EQ(utf16_to_utf8(std::u16string{u'a', 0xD800, u'b'}),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, 0xDC00)), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace tandaru
