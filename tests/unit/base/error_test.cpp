/*
 * Checks that an error's text and its identity travel separately. Wrapping may change the message
 * while the kind stays findable, whereas an error rebuilt from message text alone has lost it.
 * Result and Status then carry either success or such an error.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace tandaru {
namespace {

const ErrorKind kFirst{"first kind"};
const ErrorKind kSecond{"second kind"};

TEST(Error, KindIsFoundThroughAnyDepthOfWrapping) {
  // wrap() replaces the text gathered so far, so "step one" and "first kind" vanish from the
  // message; the later context() only puts "top: " in front.
  Error e = Error(kFirst).context("step one").wrap("outer: whatever").context("top");
  EXPECT_TRUE(e.is(kFirst));
  EXPECT_FALSE(e.is(kSecond));
  EXPECT_EQ(e.message(), "top: outer: whatever");
}

TEST(Error, TextOnlyCopyDropsTheIdentity) {
  Error original = Error(kFirst).context("failed");
  Error copy(original.message());  // "%v": the text without the cause
  EXPECT_EQ(copy.message(), "failed: first kind");
  EXPECT_FALSE(copy.is(kFirst));
}

TEST(Error, KindsWithTheSameTextAreDistinct) {
  // Same text, different object: is() must go by identity, not by comparing strings.
  const ErrorKind lookalike{"first kind"};
  EXPECT_FALSE(Error(lookalike).is(kFirst));
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 7;
  Result<int> bad = fail("nope");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
  EXPECT_EQ(bad.value_or(3), 3);
  Status done;
  Status failed = fail(Error(kSecond));
  EXPECT_TRUE(done);
  EXPECT_TRUE(failed.error().is(kSecond));
}

}  // namespace
}  // namespace tandaru
