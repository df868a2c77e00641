/*
 * Checks the banner table and the random draw over it: the fixed order, chances and shape of the
 * entries first, then how often pick_logo returns each one from a fixed seed.
 */
#include "installer/stack/logo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace tandaru::installer {
namespace {

TEST(Logos, TableOrderAndArt) {
  const auto& table = logos();
  ASSERT_EQ(table.size(), 8u);
  const char* fonts[] = {"standard", "slant", "doom", "chunky", "Letters", "Mirror", "NT Greek", "Train"};
  const int one_in[] = {0, 0, 0, 0, 50, 50, 100, 200};
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_STREQ(table[i].font, fonts[i]);
    EXPECT_EQ(table[i].one_in, one_in[i]);
    std::string art = table[i].art;
    EXPECT_EQ(art.front(), '\n');
    EXPECT_GE(std::count(art.begin(), art.end(), '\n'), 4);
  }
}

TEST(Logos, PickFollowsTheChances) {
  std::mt19937_64 rng(12345);
  std::map<std::string, int> seen;
  const int draws = 200000;
  for (int i = 0; i < draws; ++i) ++seen[pick_logo(logos(), rng)];
  // A one_in of n takes 1/n of the draws. The four rare banners take 0.02 + 0.02 + 0.01 + 0.005 =
  // 0.055, and the four with one_in 0 share the other 0.945, 0.23625 each.
  struct Case {
    size_t index;
    double p;
  } cases[] = {{0, 0.23625}, {1, 0.23625}, {2, 0.23625}, {3, 0.23625}, {4, 0.02}, {5, 0.02}, {6, 0.01}, {7, 0.005}};
  for (const auto& c : cases) {
    double got = static_cast<double>(seen[logos()[c.index].art]) / draws;
    // At p = 0.236 one standard deviation is about 0.001 here, so 0.004 leaves room for chance.
    EXPECT_NEAR(got, c.p, 0.004) << logos()[c.index].font;
  }
  // Without common banners every banner is a candidate after the walk.
  std::vector<Logo> rare_only{{"a", 1000000, "A"}, {"b", 1000000, "B"}};
  std::map<std::string, int> picked;
  for (int i = 0; i < 1000; ++i) ++picked[pick_logo(rare_only, rng)];
  EXPECT_GT(picked["A"], 400);
  EXPECT_GT(picked["B"], 400);
}

}  // namespace
}  // namespace tandaru::installer
