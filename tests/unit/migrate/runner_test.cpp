/*
 * Tests the parts of the migration runner that need no database: ordering versions, recognising
 * release names, quoting identifiers and listing migrations from disk. The listing combines the
 * first two, as folder names are filtered as releases and then ordered as versions. DiskLayout
 * builds a schema/release/file tree in a temporary folder and points a Runner at it.
 */
#include "migrate/runner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace tandaru::migrate {
namespace {

using test::TempDir;
using test::write_file;

// Components are compared as numbers, so 1.9 comes before 1.10. Missing, blank or non-numeric
// components count as 0, which makes 1.x equal to 1.0 and 1..2 equal to 1.0.2.
TEST(CompareVersion, ComparesDottedNumbersComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.9", "1.10", -1},
      {"1.10", "1.9", 1},
      {"1.0", "1.0.0", 0},
      {"2026.05.4", "2026.5.4", 0},
      {"2.0", "10.0", -1},
      {"1.2.3", "1.2", 1},
      {"1.x", "1.0", 0},
      {"1..2", "1.0.2", 0},
      {"1.-1", "1.0", -1},
      {"", "0", 0},
      {"99999999999999999999.1", "0.1", 0},  // too large: counts as 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_version(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the sides must flip the sign, as a sort using this comparison needs a consistent
    // order.
    EXPECT_EQ(compare_version(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

// Stricter than compare_version, which takes any text: 1..2 can be compared but is no release
// name.
TEST(ReleaseName, NeedsTwoOrMoreDigitGroupsJoinedBySingleDots) {
  for (const char* ok : {"1.2", "10.0.1", "2026.05.4", "0.0"}) EXPECT_TRUE(is_dotted_version_name(ok)) << ok;
  for (const char* bad : {"v1.2", "2026", "1..2", "1.2.", ".1.2", "1.2a", "1.2 ", ""}) {
    EXPECT_FALSE(is_dotted_version_name(bad)) << bad;
  }
}

// Doubling an inner quote keeps the whole text one identifier, so the semicolon cannot end the
// statement.
TEST(QuoteIdentifier, DoublesEmbeddedQuotes) {
  EXPECT_EQ(quote_identifier("public"), "\"public\"");
  EXPECT_EQ(quote_identifier("we\"ird; drop"), "\"we\"\"ird; drop\"");
}

class DiskLayout : public ::testing::Test {
 protected:
  void file(const std::string& rel, const std::string& content = "SELECT 1;") { write_file(m_dir / rel, content); }
  void dir(const std::string& rel) { ASSERT_EQ(::mkdir((m_dir / rel).c_str(), 0755), 0) << rel; }
  // Schemas and root are enough for listing; no connection settings are filled in.
  Runner runner(std::vector<std::string> schemas) const {
    Runner r;
    r.schemas = std::move(schemas);
    r.root = m_dir.path();
    return r;
  }
  TempDir m_dir;
};

// Seven files survive. The .bak file, the folder, the plain file 1.5 and the releases v1.2, 2026
// and 1..2 drop out, and a down file gives no entry of its own. Files sort by full name: in
// 001-fix.up.sql and 001.up.sql the first difference is "-" against ".", and "-" sorts lower. For
// the same reason .up.sql, whose name part is empty, comes first.
TEST_F(DiskLayout, AppliesSchemaThenReleaseThenFileOrder) {
  file("public/1.10/001.up.sql");
  file("public/1.9/002.up.sql");
  file("public/1.9/001.up.sql");
  file("public/1.9/001.up.sql.bak");
  file("public/1.9/001.down.sql");
  file("public/1.9/001-fix.up.sql");
  file("public/1.9/.up.sql");
  dir("public/1.9/sub.up.sql");  // a folder, not a file
  file("public/v1.2/001.up.sql");
  file("public/2026/001.up.sql");
  file("public/1..2/001.up.sql");
  file("public/1.5");  // a plain file at the release level
  file("camunda/2026.05.4/001.up.sql");
  file("camunda/1.0/001.up.sql");

  auto got = runner({"public", "camunda", "missing"}).disk_migrations();
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> order;
  for (const auto& m : *got) order.push_back(m.schema + "/" + m.release + "/" + m.name);
  EXPECT_EQ(order, (std::vector<std::string>{"public/1.9/", "public/1.9/001-fix", "public/1.9/001", "public/1.9/002",
                                             "public/1.10/001", "camunda/1.0/001", "camunda/2026.05.4/001"}));
  // Index 2 is public/1.9/001, the entry that has both an up and a down file on disk.
  const Migration& m = (*got)[2];
  EXPECT_EQ(m.up_file, m_dir.path() + "/public/1.9/001.up.sql");
  EXPECT_EQ(m.down_file, m_dir.path() + "/public/1.9/001.down.sql");
}

// The test above lists public first and this one camunda, so the order follows the list and not
// the alphabet.
TEST_F(DiskLayout, SchemaListOrderDecidesWhichSchemaComesFirst) {
  file("public/1.0/a.up.sql");
  file("camunda/1.0/b.up.sql");
  auto got = runner({"camunda", "public"}).disk_migrations();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].schema, "camunda");
  EXPECT_EQ((*got)[1].schema, "public");
}

// A schema without a folder simply has no migrations, but a path that exists and cannot be listed
// must not pass for empty, or its migrations would be skipped silently.
TEST_F(DiskLayout, MissingSchemaFolderIsEmptyButOtherListingErrorsAreReported) {
  auto none = releases_of(m_dir.path(), "nothing-here");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  file("public");  // a file where the schema folder belongs
  auto bad = releases_of(m_dir.path(), "public");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find(m_dir.path() + "/public"), std::string::npos) << bad.error().message();
}

}  // namespace
}  // namespace tandaru::migrate
