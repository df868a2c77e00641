/*
 * Checks how a release folder is recognised from its files, how .env text is parsed and looked up,
 * and which names count as dated releases. The parsing and name checks work on strings alone, the
 * others on files that the tests write.
 */
#include "installer/workdir/release_contract.hpp"

#include <gtest/gtest.h>

#include "installer/workdir/env_file.hpp"
#include "unit/installer/fixture.hpp"

namespace tandaru::installer {
namespace {

TEST(Release, InstallationAndLocalTlsMarkers) {
  test::TempDir dir;
  EXPECT_FALSE(release::holds_installation(dir.path()));
  EXPECT_FALSE(release::compose_supports_local_tls(dir.path()));
  test::write_file(dir / ".env.example", "A=1\n");
  test::write_file(dir / "docker-compose.yml", "name: td\nservices:\n  nginx:\n    image: nginx\n");
  EXPECT_TRUE(release::holds_installation(dir.path()));
  EXPECT_FALSE(release::compose_supports_local_tls(dir.path()));
  // Differs from the compose file above in that its nginx ports use NGINX_PUBLIC_TARGET.
  test::write_file(dir / "docker-compose.yml", "services:\n  nginx:\n    ports: [\"${NGINX_PUBLIC_TARGET:-80}\"]\n");
  EXPECT_TRUE(release::compose_supports_local_tls(dir.path()));
}

TEST(EnvFile, ParseContentAndLookupOrder) {
  // The spaced A and the later A=2 share one key, so blanks around a key are dropped. A line that
  // starts with = is stored under the empty key.
  auto values = parse_env_content(
      "# comment\n  A = 1 \r\nB=\"quoted\"\nno equals line\n=empty key\nC=x=y\nA=2\n  # indented comment=1\nD=");
  EXPECT_EQ(values, (std::map<std::string, std::string>{
                        {"", "empty key"}, {"A", "2"}, {"B", "\"quoted\""}, {"C", "x=y"}, {"D", ""}}));

  testing::InstallerFixture f;
  test::write_file(f.dir / ".env", "K=\nL=env\n");
  test::write_file(f.dir / ".env.example", "K=example\nL=example\nM=example\n");
  EXPECT_EQ(env_value(f.s(), "K", "fb"), "example");  // empty in .env falls through
  EXPECT_EQ(env_value(f.s(), "L", "fb"), "env");
  EXPECT_EQ(env_value(f.s(), "N", "fb"), "fb");
}

TEST(Release, DatedReleaseNames) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"2025.07.1.3", true}, {"2025.07.10.12", true}, {"2025.7.1.3", false},   {"25.07.1.3", false},
               {"2025.07.1", false},  {"2025.07.1.3x", false}, {"x2025.07.1.3", false}, {"2025-07-1-3", false}};
  // The year needs four digits and the month two, while the last parts may have one or two. The
  // whole name must fit, so an extra letter at either end fails.
  for (const auto& c : cases) EXPECT_EQ(release::is_dated_release_name(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace tandaru::installer
