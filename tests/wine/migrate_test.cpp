// `migrate up`, `status` and `rollback` of the Windows build against the
// real PostgreSQL of the Linux end-to-end tests, with the migration folder
// given as a Windows path.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/pg_test_db.hpp"
#include "support/temp_dir.hpp"
#include "wine/wine_runner.hpp"

namespace tandaru::test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Takes two releases through a full cycle: apply both, list them, roll back the newer one and
// apply it again. Each step relies on the database as the step before left it, so the order is
// fixed. The output is compared with the expected text, and a separate session checks what really
// happened in the database. The scripts lie in folders named after the schema and the release, an
// up script beside its down script.
TEST(WineMigrate, UpStatusAndRollback) {
  TestDatabase db;
  ASSERT_TRUE(db.ready());
  TempDir root;
  WineRunner t;
  const PgServer& s = db.server();
  t.set_env("DB_HOST", s.host);
  t.set_env("DB_PORT", s.port);
  t.set_env("DB_USER", s.user);
  t.set_env("DB_PASS", s.password);
  t.set_env("DB_NAME", db.name());
  t.set_env("MIG_ROOT", windows_path(root.path()));
  write_file(root / "public/1.9/001_log.up.sql", "CREATE TABLE log(what text);");
  write_file(root / "public/1.9/001_log.down.sql", "DROP TABLE log;");
  // As text "1.10" sorts before "1.9", but this script inserts into the table log, which release
  // 1.9 creates. It can only succeed if releases are ordered by number.
  write_file(root / "public/1.10/001_two.up.sql", "CREATE TABLE two(x int); INSERT INTO log VALUES ('two');");
  write_file(root / "public/1.10/001_two.down.sql", "DROP TABLE two; DELETE FROM log WHERE what = 'two';");

  const std::string target = s.user + "@" + s.host + ":" + s.port + "/" + db.name();
  auto up = t.run({"migrate", "up"});
  EXPECT_EQ(up.exit_code, 0) << up.out << up.err;
  EXPECT_EQ(up.out, "==> migrate up  (" + target +
                        ")\n"
                        "  public   1.9          001_log ... OK\n"
                        "  public   1.10         001_two ... OK\n"
                        "  Selesai. 2 migration baru ter-apply.\n");
  EXPECT_EQ(up.err, "");
  PgSession session(s, db.name());
  // Ordering by id shows the sequence in which the migrations were recorded, not just that both
  // are there.
  EXPECT_EQ(session.query("SELECT schema_name, migration, release FROM migrate.migrations ORDER BY id"),
            (Rows{{"public", "001_log", "1.9"}, {"public", "001_two", "1.10"}}));
  EXPECT_EQ(session.value("SELECT what FROM log"), "two");

  auto status = t.run({"migrate", "status"});
  EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
  EXPECT_EQ(status.out, "==> status  (" + db.name() +
                            ")\n"
                            "\n  public/1.9\n    [x] 001_log\n"
                            "\n  public/1.10\n    [x] 001_two\n"
                            "\n  2 ter-apply, 0 menunggu.\n");

  // Only the newest release is undone; 1.9 stays applied.
  auto rollback = t.run({"migrate", "rollback"});
  EXPECT_EQ(rollback.exit_code, 0) << rollback.out << rollback.err;
  EXPECT_EQ(rollback.out, "==> rollback  release 1.10  (" + db.name() +
                              ")\n"
                              "  public   001_two ... OK\n"
                              "  Selesai. 1 migration di release 1.10 di-rollback.\n");
  // to_regclass gives NULL for a missing table instead of an error, so the query yields "t" once
  // the table is dropped.
  EXPECT_EQ(session.value("SELECT to_regclass('public.two') IS NULL"), "t");
  // This also proves that the table log itself survived, as the query would fail without it.
  EXPECT_EQ(session.value("SELECT count(*) FROM log"), "0");
  EXPECT_EQ(session.query("SELECT migration, release FROM migrate.migrations ORDER BY id"), (Rows{{"001_log", "1.9"}}));

  // The rollback removed the record of 001_two, so it is pending again, while 001_log is still
  // recorded and skipped: one new migration, not two.
  auto again = t.run({"migrate", "up"});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("  public   1.10         001_two ... OK\n  Selesai. 1 migration baru ter-apply.\n"),
            std::string::npos)
      << again.out;
}

}  // namespace
}  // namespace tandaru::test
