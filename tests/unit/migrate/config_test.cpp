/*
 * Checks how the migration settings are put together from flags, the environment, an optional env
 * file and built-in defaults. The tests describe the first two as maps, and resolve() turns them
 * into the flag lookup and Env that resolve_migrate_config expects. What comes back is a ready
 * Runner or the error of the first step that failed. Precedence is settled for each value on its
 * own, so one result can mix all the sources.
 */
#include "migrate/config.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/temp_dir.hpp"

namespace tandaru::migrate {
namespace {

using test::TempDir;
using test::write_file;

struct Sources {
  std::map<std::string, std::string> flags;
  std::map<std::string, std::string> env;
};

// The lookup answers an unknown flag with an empty string, so a flag that was not typed and one
// typed without a value look the same to the resolver.
Result<Runner> resolve(const Sources& s) {
  return resolve_migrate_config(
      [&](const std::string& name) {
        auto it = s.flags.find(name);
        return it == s.flags.end() ? std::string() : it->second;
      },
      Env(s.env));
}

TEST(ResolveMigrateConfig, DefaultsFillEverythingButTheDatabaseName) {
  auto r = resolve({{{"dbname", "app"}}, {}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->host, "localhost");
  EXPECT_EQ(r->user, "postgres");
  EXPECT_EQ(r->password, "");
  EXPECT_EQ(r->db_name, "app");
  EXPECT_EQ(r->port, 5432);
  EXPECT_EQ(r->schemas, (std::vector<std::string>{"public", "camunda"}));
  EXPECT_EQ(r->root, "migrations");
  EXPECT_FALSE(r->schemas_named);  // nobody typed the built-in list
}

TEST(ResolveMigrateConfig, FlagBeatsEnvironmentBeatsFileBeatsDefault) {
  TempDir dir;
  write_file(dir / "m.env",
             "DB_HOST=file-host\nDB_USER=file-user\nDB_PASS=file-pass\nDB_NAME=file-db\n"
             "MIG_ROOT=/file/root\nDB_PORT=7000\nSCHEMAS=file_a file_b\n");
  std::map<std::string, std::string> env{
      {"DB_HOST", "env-host"}, {"DB_USER", "env-user"}, {"DB_NAME", "env-db"}, {"DB_PORT", "6000"}};
  // The env file is itself chosen by a flag. It sets all seven values, so each expectation below
  // shows which source won over it.
  std::map<std::string, std::string> flags{{"env-path", dir / "m.env"}, {"host", "flag-host"}, {"dbname", "flag-db"}};

  auto r = resolve({flags, env});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->host, "flag-host");      // flag
  EXPECT_EQ(r->db_name, "flag-db");     // flag over environment and file
  EXPECT_EQ(r->user, "env-user");       // environment over file
  EXPECT_EQ(r->port, 6000);             // environment over file
  EXPECT_EQ(r->password, "file-pass");  // file
  EXPECT_EQ(r->root, "/file/root");
  EXPECT_EQ(r->schemas, (std::vector<std::string>{"file_a", "file_b"}));
  EXPECT_TRUE(r->schemas_named);
  // schemas_named records where the list came from, not what it holds: "public camunda" from the
  // environment equals the built-in list and still counts as named.
  for (const Sources& named : {Sources{{{"dbname", "d"}, {"schemas", "x"}}, {}},
                               Sources{{{"dbname", "d"}}, {{"SCHEMAS", "public camunda"}}}}) {
    auto n = resolve(named);
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->schemas_named);
  }
}

TEST(ResolveMigrateConfig, EmptyValuesCountAsAbsent) {
  TempDir dir;
  write_file(dir / "m.env", "DB_NAME=from-file\nDB_HOST=\n");
  // DB_HOST is blank in the flag, the environment and the file, so the search runs on to the
  // default. DB_NAME is blank only in the environment and is found one step later, in the file.
  auto r = resolve({{{"env-path", dir / "m.env"}, {"host", ""}}, {{"DB_NAME", ""}, {"DB_HOST", ""}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->db_name, "from-file");
  EXPECT_EQ(r->host, "localhost");
}

TEST(ResolveMigrateConfig, ValuesAreUsedAsFoundAndSchemasSplitAtWhiteSpace) {
  // Blanks around names are kept, since they may be part of the name. The port accepts a leading
  // plus sign, and the double blank between the schemas adds no empty entry.
  auto r = resolve({{{"dbname", " db "}, {"schemas", "camunda  public"}, {"port", "+15432"}}, {{"DB_USER", " u"}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->db_name, " db ");
  EXPECT_EQ(r->user, " u");
  EXPECT_EQ(r->port, 15432);
  EXPECT_EQ(r->schemas, (std::vector<std::string>{"camunda", "public"}));

  // A comma does not separate, so this is a single schema whose name contains one.
  auto comma = resolve({{{"dbname", "db"}, {"schemas", "public,camunda"}}, {}});
  ASSERT_TRUE(comma);
  EXPECT_EQ(comma->schemas, (std::vector<std::string>{"public,camunda"}));
}

// The order of checks is port, then schemas, then database name. Two of the cases have two faults
// and expect only the earlier one. The rejected port is quoted with escapes, so a tab shows up as
// \t.
TEST(ResolveMigrateConfig, FirstFailingStepDecidesTheMessage) {
  struct Case {
    const char* what;
    Sources sources;
    std::string want;
  } cases[] = {
      {"bad port before missing name", {{{"port", "abc"}}, {}}, "port tidak valid: \"abc\""},
      {"port with blank", {{{"port", "54 32"}, {"dbname", "d"}}, {}}, "port tidak valid: \"54 32\""},
      {"port from environment", {{{"dbname", "d"}}, {{"DB_PORT", "5\t"}}}, "port tidak valid: \"5\\t\""},
      {"blank schemas before missing name", {{{"schemas", "   "}}, {}}, "SCHEMAS kosong"},
      {"missing name", {{}, {}}, "nama database kosong. Set --dbname, env DB_NAME, atau DB_NAME di --env-path"},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.sources);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.want) << c.what;
  }
}

// The port is bad as well, but the file is read first and its error wins. The system's reason is
// searched for separately, after the fixed prefix.
TEST(ResolveMigrateConfig, UnreadableEnvFileFailsBeforeAnythingElse) {
  TempDir dir;
  std::string path = dir / "absent.env";
  auto r = resolve({{{"env-path", path}, {"port", "abc"}}, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("gagal membaca --env-path " + path + ": ", 0), 0u) << r.error().message();
  EXPECT_NE(r.error().message().find("No such file"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace tandaru::migrate
