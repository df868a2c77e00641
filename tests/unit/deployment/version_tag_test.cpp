#include "deployment/version_tag.hpp"

#include <gtest/gtest.h>

namespace tandaru::deployment {
namespace {

std::tm date(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  return tm;
}

TEST(VersionTag, WeekOfMonthBoundaries) {
  const std::pair<int, int> cases[] = {{1, 1},  {7, 1},  {8, 2},  {14, 2}, {15, 3}, {21, 3},
                                       {22, 4}, {28, 4}, {29, 5}, {30, 5}, {31, 5}};
  for (auto [day, week] : cases) EXPECT_EQ(week_of_month(day), week) << "day " << day;
}

TEST(VersionTag, BaseIsYearPaddedMonthAndWeek) {
  EXPECT_EQ(version_base(date(2026, 5, 22)), "2026.05.4");
  EXPECT_EQ(version_base(date(2026, 1, 1)), "2026.01.1");
  EXPECT_EQ(version_base(date(2027, 12, 31)), "2027.12.5");
}

TEST(VersionTag, NextVersionFromTagListing) {
  struct Case {
    const char* listing;
    const char* want;
  } cases[] = {
      {"", "2026.05.4.1"},
      {"2026.05.4.1\n2026.05.4.3\n", "2026.05.4.4"},
      // Numeric, not text, order.
      {"2026.05.4.2\n2026.05.4.10\n", "2026.05.4.11"},
      // Five parts do not count; a fourth part without a number is skipped.
      {"2026.05.4.2\n2026.05.4.2.1\n2026.05.4.rc\n", "2026.05.4.3"},
      {"2026.05.4.9.1\n", "2026.05.4.1"},
      // The leading number of the fourth part counts.
      {"2026.05.4.7-hotfix\n", "2026.05.4.8"},
      // Surrounding blanks and empty lines are ignored; negatives never win.
      {"\n  2026.05.4.5  \r\n\n2026.05.4.-9\n", "2026.05.4.6"},
  };
  for (const auto& c : cases) EXPECT_EQ(next_version("2026.05.4", c.listing), c.want) << c.listing;
}

}  // namespace
}  // namespace tandaru::deployment
