/*
 * Checks URL-safe base64 in both directions: bytes are encoded without '=' and come back
 * unchanged, and text outside that form is refused.
 */
#include "base/base64url.hpp"

#include <gtest/gtest.h>

namespace tandaru::base64url {
namespace {

TEST(Base64url, EncodesWithoutPaddingAndDecodesBack) {
  struct Case {
    std::string raw;
    std::string encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"\xfb\xff\xfe", "-__-"},  // the two characters that differ from base64
      {R"({"exp":1})", "eyJleHAiOjF9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.raw), c.encoded);
    auto back = decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(*back, c.raw);
  }
}

TEST(Base64url, DecodingIsStrict) {
  // Covers padding, the '+' and '/' of plain base64, whitespace, and a lone last character, whose
  // 6 bits cannot fill a byte.
  for (const char* bad : {"Zg==", "Zm9v+/", "Zm9v/", "Z", "Zm9vY", "Zm 9v", "Zm9v\n"}) {
    EXPECT_FALSE(decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace tandaru::base64url
