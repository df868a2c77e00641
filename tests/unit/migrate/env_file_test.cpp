/*
 * Pins the line format parse_env_file accepts by putting the odd cases into one file and comparing
 * the whole resulting map, so an extra or lost key fails too.
 */
#include "migrate/env_file.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tandaru::migrate {
namespace {

using test::TempDir;
using test::write_file;

// The first equals sign splits the line, so a=b survives as a value. Quotes are stripped from the
// ends as characters, not as matching pairs: '"x"' becomes x, and a value opened with one kind and
// closed with the other loses both. "export" stays part of the key, and the last duplicate wins.
TEST(ParseEnvFile, ReadsKeyValueLinesWithItsQuoteRules) {
  TempDir dir;
  write_file(dir / "m.env",
             "# comment=ignored\n"
             "DB_HOST=db.local\r\n"
             "  DB_USER =  \"alice\"  \n"
             "DB_PASS='\"x\"'\n"
             "DB_NAME=a=b\n"
             "no equals sign here\n"
             "\n"
             "SCHEMAS=\"public camunda'\n"
             "export MIG_ROOT=/m\n"
             "DB_PORT=1\n"
             "DB_PORT=2\n"
             "EMPTY=\n"
             "QUOTES_ONLY=\"\"\n"
             "INNER=a\"b'c\n"
             "=nokey");
  auto got = parse_env_file(dir / "m.env");
  ASSERT_TRUE(got) << got.error().message();
  std::map<std::string, std::string> want{
      {"DB_HOST", "db.local"},       {"DB_USER", "alice"},      {"DB_PASS", "x"}, {"DB_NAME", "a=b"},
      {"SCHEMAS", "public camunda"}, {"export MIG_ROOT", "/m"}, {"DB_PORT", "2"}, {"EMPTY", ""},
      {"QUOTES_ONLY", ""},           {"INNER", "a\"b'c"},       {"", "nokey"},
  };
  EXPECT_EQ(*got, want);
}

TEST(ParseEnvFile, MissingFileIsAnError) {
  TempDir dir;
  auto got = parse_env_file(dir / "absent.env");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("absent.env"), std::string::npos);
}

}  // namespace
}  // namespace tandaru::migrate
