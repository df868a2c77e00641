/*
 * Pins the installer's fixed tables and the functions that read them: image sizes, release name
 * format, pinned mkcert digests and start-up banners. The digest and banner tables are compared in
 * their order, so moving an entry fails as surely as changing one. The last test covers the
 * feature values a session collects.
 */
#include "installer/tables.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace tandaru::installer {
namespace {

TEST(Tables, ImageSizesAndReleaseNames) {
  // The sum stands for the whole table: a changed size or an added image means this number has to
  // change with it.
  int sum = 0;
  for (const auto& [service, mb] : image_size_mb()) sum += mb;
  EXPECT_EQ(sum, 1214);
  EXPECT_EQ(storage_services(), (std::set<std::string>{"minio", "minio-init"}));
  // A release name is a four-digit year, a two-digit month and two further numbers of one or more
  // digits, joined by dots. The whole text must match, so a stray "x" at either end is refused.
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"2025.07.1.3", true}, {"2025.07.10.12", true}, {"2025.7.1.3", false},   {"25.07.1.3", false},
               {"2025.07.1", false},  {"2025.07.1.3x", false}, {"x2025.07.1.3", false}, {"2025-07-1-3", false}};
  for (const auto& c : cases) EXPECT_EQ(is_dated_release_name(c.name), c.ok) << c.name;
}

TEST(Tables, MkcertArtifactsAndUnknownDigestsAreRefused) {
  EXPECT_EQ(mkcert_artifact_name("windows", "amd64"), "mkcert-v1.4.4-windows-amd64.exe");
  EXPECT_EQ(mkcert_artifact_name("linux", "arm64"), "mkcert-v1.4.4-linux-arm64");
  std::vector<std::string> names;
  for (const auto& a : mkcert_digests()) {
    names.emplace_back(a.name);
    std::string d = a.sha256;
    // Every pinned digest is 64 lower-case hex digits.
    EXPECT_EQ(d.size(), 64u) << a.name;
    EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos) << a.name;
    // Looking up each listed name must lead back to its own digest.
    EXPECT_EQ(mkcert_digest(a.name), d);
  }
  EXPECT_EQ(mkcert_digest("mkcert-v1.4.4-linux-amd64"),
            "6d31c65b03972c6dc4a14ab429f2928300518b26503f58723e532d1b0a3bbb52");
  EXPECT_EQ(names, (std::vector<std::string>{"mkcert-v1.4.4-windows-amd64.exe", "mkcert-v1.4.4-linux-amd64",
                                             "mkcert-v1.4.4-linux-arm64", "mkcert-v1.4.4-darwin-amd64",
                                             "mkcert-v1.4.4-darwin-arm64"}));
  EXPECT_EQ(mkcert_digest("mkcert-v1.4.4-freebsd-amd64"), std::nullopt);
}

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
  // A one_in of 50 means a chance of 1/50 = 0.02. The rare banners take 0.02 + 0.02 + 0.01 + 0.005
  // = 0.055 together, and the four common ones share the rest evenly: 0.945 / 4 = 0.23625.
  struct Case {
    size_t index;
    double p;
  } cases[] = {{0, 0.23625}, {1, 0.23625}, {2, 0.23625}, {3, 0.23625}, {4, 0.02}, {5, 0.02}, {6, 0.01}, {7, 0.005}};
  for (const auto& c : cases) {
    // Draws are counted by art, so two banners with the same art would be counted as one.
    double got = static_cast<double>(seen[logos()[c.index].art]) / draws;
    EXPECT_NEAR(got, c.p, 0.004) << logos()[c.index].font;
  }
  // Without common banners every banner is a candidate after the walk.
  std::vector<Logo> rare_only{{"a", 1000000, "A"}, {"b", 1000000, "B"}};
  // With chances of one in a million nearly every draw misses both banners, so this measures the
  // fallback: an even pick, about 500 each.
  std::map<std::string, int> picked;
  for (int i = 0; i < 1000; ++i) ++picked[pick_logo(rare_only, rng)];
  EXPECT_GT(picked["A"], 400);
  EXPECT_GT(picked["B"], 400);
}

TEST(SessionValues, FeatureEnvKeepsFirstPositionAndLaterValue) {
  testing::InstallerFixture f;
  f.s().set_feature_env("B", "1");
  f.s().set_feature_env("A", "2");
  f.s().set_feature_env("B", "3");
  // The key list holds the order of first setting, which the map, sorted by key, cannot show.
  EXPECT_EQ(f.s().feature_env_keys, (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(f.s().feature_env_values, (std::map<std::string, std::string>{{"A", "2"}, {"B", "3"}}));
}

}  // namespace
}  // namespace tandaru::installer
