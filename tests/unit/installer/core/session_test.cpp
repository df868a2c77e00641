/*
 * Checks that feature variables list their keys in first-set order while the latest value wins.
 */
#include "installer/core/session.hpp"

#include <gtest/gtest.h>

#include "unit/installer/fixture.hpp"

namespace tandaru::installer {
namespace {

TEST(SessionValues, FeatureEnvKeepsFirstPositionAndLaterValue) {
  testing::InstallerFixture f;
  f.s().set_feature_env("B", "1");
  f.s().set_feature_env("A", "2");
  // Setting B again replaces 1 with 3 but does not move it behind A.
  f.s().set_feature_env("B", "3");
  EXPECT_EQ(f.s().feature_env_keys, (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(f.s().feature_env_values, (std::map<std::string, std::string>{{"A", "2"}, {"B", "3"}}));
}

}  // namespace
}  // namespace tandaru::installer
