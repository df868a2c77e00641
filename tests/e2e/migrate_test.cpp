// `tandaru migrate up|status|rollback` against a real PostgreSQL server, one
// fresh database per test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/freezing_proxy.hpp"
#include "support/pg_test_db.hpp"
#include "support/pty.hpp"
#include "support/run_tool.hpp"
#include "support/stalling_server.hpp"
#include "support/temp_dir.hpp"

namespace tandaru::test {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using Clock = std::chrono::steady_clock;

// Sends Ctrl+C through the terminal, or a termination request.
void interrupt(PtySession& pty, int sig) {
  if (sig == SIGINT) {
    pty.send("\x03");
  } else {
    ASSERT_EQ(::kill(pty.pid(), SIGTERM), 0);
  }
}

class Migrate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_db.ready());
    const PgServer& s = m_db.server();
    m_tool.set_env("DB_HOST", s.host);
    m_tool.set_env("DB_PORT", s.port);
    m_tool.set_env("DB_USER", s.user);
    m_tool.set_env("DB_PASS", s.password);
    m_tool.set_env("DB_NAME", m_db.name());
    m_tool.set_env("MIG_ROOT", m_root.path());
  }

  void file(const std::string& rel, const std::string& sql) { write_file(m_root / rel, sql); }
  RunResult migrate(std::vector<std::string> args) {
    args.insert(args.begin(), "migrate");
    return m_tool.run(args);
  }
  std::string header() const {
    const PgServer& s = m_db.server();
    return "==> migrate up  (" + s.user + "@" + s.host + ":" + s.port + "/" + m_db.name() + ")\n";
  }
  PgSession session() { return PgSession(m_db.server(), m_db.name()); }
  Rows recorded() {
    return session().query("SELECT schema_name, migration, release FROM migrate.migrations ORDER BY id");
  }
  // A migration that logs its own name into public.log when it runs.
  void logging(const std::string& rel, const std::string& extra = "") {
    std::string name = rel.substr(0, rel.find(".up.sql"));
    file(rel, extra + "INSERT INTO public.log(what) VALUES ('" + name + "');");
  }

  // The environment for running the tool another way (under a terminal),
  // with `changes` applied (an empty value removes the variable).
  std::map<std::string, std::string> env(const std::map<std::string, std::string>& changes = {}) {
    auto e = tool_env(m_tool.home());
    const PgServer& s = m_db.server();
    const std::map<std::string, std::string> db = {{"DB_HOST", s.host},      {"DB_PORT", s.port},
                                                   {"DB_USER", s.user},      {"DB_PASS", s.password},
                                                   {"DB_NAME", m_db.name()}, {"MIG_ROOT", m_root.path()}};
    for (const auto& [k, v] : db) e[k] = v;
    for (const auto& [k, v] : changes) {
      if (v.empty()) {
        e.erase(k);
      } else {
        e[k] = v;
      }
    }
    return e;
  }
  // The server-side sessions of this test's database running `needle`.
  int running(const std::string& needle) {
    return std::stoi(session().value(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state = 'active' AND "
        "pid <> pg_backend_pid() AND query LIKE '%" +
        needle + "%'"));
  }
  bool wait_running(const std::string& needle) {
    for (int i = 0; i < 200 && running(needle) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return running(needle) > 0;
  }

  TestDatabase m_db;
  TempDir m_root;
  ToolRunner m_tool;
};

TEST_F(Migrate, UpAppliesSchemasThenReleasesThenFilesAndSkipsOtherFolders) {
  file("public/1.9/000_log.up.sql", "CREATE TABLE log(seq serial, what text);");
  logging("public/1.10/001.up.sql");
  logging("public/1.9/002.up.sql", "CREATE TABLE two(x int);\nINSERT INTO two VALUES (2);\n");
  logging("public/1.9/001-fix.up.sql");
  logging("camunda/1.0/001.up.sql", "CREATE SCHEMA camunda; CREATE TABLE engine(x int);");
  for (const char* ignored : {"public/v1.2/x.up.sql", "public/2026/x.up.sql", "public/1..2/x.up.sql",
                              "public/1.9/notes.txt", "camunda/1.0/001.down.sql"}) {
    file(ignored, "SELECT 1/0;");
  }

  RunResult r = migrate({"up"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, header() +
                       "  public   1.9          000_log ... OK\n"
                       "  public   1.9          001-fix ... OK\n"
                       "  public   1.9          002 ... OK\n"
                       "  public   1.10         001 ... OK\n"
                       "  camunda  1.0          001 ... OK\n"
                       "  Selesai. 5 migration baru ter-apply.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(session().query("SELECT what FROM log ORDER BY seq"),
            (Rows{{"public/1.9/001-fix"}, {"public/1.9/002"}, {"public/1.10/001"}, {"camunda/1.0/001"}}));
  EXPECT_EQ(recorded(), (Rows{{"public", "000_log", "1.9"},
                              {"public", "001-fix", "1.9"},
                              {"public", "002", "1.9"},
                              {"public", "001", "1.10"},
                              {"camunda", "001", "1.0"}}));
  // Unqualified names land in the migration's own schema.
  EXPECT_EQ(session().value("SELECT table_schema FROM information_schema.tables WHERE table_name='engine'"), "camunda");

  // Nothing new: a second run (extra words ignored) applies nothing.
  RunResult again = migrate({"up", "extra", "words"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, header() + "  Nothing to migrate. Semua sudah ter-apply.\n");
}

TEST_F(Migrate, SchemasOptionDecidesTheApplyOrder) {
  logging("public/1.0/p.up.sql", "CREATE TABLE log(seq serial, what text);");
  logging("camunda/1.0/c.up.sql", "CREATE SCHEMA camunda;");
  // Applying camunda first needs public.log to exist: reorder the tables.
  file("camunda/1.0/c.up.sql",
       "CREATE SCHEMA camunda; CREATE TABLE public.log(seq serial, what text); "
       "INSERT INTO public.log(what) VALUES ('camunda');");
  file("public/1.0/p.up.sql", "INSERT INTO log(what) VALUES ('public');");
  RunResult r = migrate({"up", "--schemas", "camunda public"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(session().query("SELECT what FROM log ORDER BY seq"), (Rows{{"camunda"}, {"public"}}));
}

TEST_F(Migrate, FailingFileIsRolledBackAndStopsTheRun) {
  file("public/1.0/001.up.sql", "CREATE TABLE one(x int);");
  file("public/1.0/002.up.sql", "CREATE TABLE two(x int);\nSELECT * FROM missing_table;");
  file("public/1.0/003.up.sql", "CREATE TABLE three(x int);");

  RunResult r = migrate({"up"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, header() +
                       "  public   1.0          001 ... OK\n"
                       "  public   1.0          002 ... FAILED\n"
                       "❌ 002 (public): ERROR: relation \"missing_table\" does not exist (SQLSTATE 42P01)\n"
                       "  dibatalkan — transaksi di-rollback, migration tidak tercatat\n");
  EXPECT_EQ(recorded(), (Rows{{"public", "001", "1.0"}}));
  EXPECT_EQ(session().query("SELECT table_name FROM information_schema.tables WHERE table_schema='public' "
                            "ORDER BY table_name"),
            (Rows{{"one"}}));

  // Once fixed, the run carries on where it stopped.
  file("public/1.0/002.up.sql", "CREATE TABLE two(x int);");
  RunResult fixed = migrate({"up"});
  EXPECT_EQ(fixed.exit_code, 0) << fixed.out;
  EXPECT_EQ(fixed.out, header() +
                           "  public   1.0          002 ... OK\n"
                           "  public   1.0          003 ... OK\n"
                           "  Selesai. 2 migration baru ter-apply.\n");
}

TEST_F(Migrate, AdvisoryLockHeldElsewhereStopsUpAndRollbackButNotStatus) {
  file("public/1.0/001.up.sql", "CREATE TABLE one(x int);");
  {
    PgSession holder(m_db.server(), m_db.name());
    holder.query("SELECT pg_advisory_lock(8640271)");
    for (const char* op : {"up", "rollback"}) {
      RunResult r = migrate({op});
      EXPECT_EQ(r.exit_code, 1) << op;
      EXPECT_EQ(r.out, "❌ runner lain sedang jalan (advisory lock 8640271 tidak bisa diambil)\n") << op;
    }
    EXPECT_EQ(recorded(), Rows{});
    EXPECT_EQ(session().value("SELECT to_regclass('public.one') IS NULL"), "t");
    EXPECT_EQ(migrate({"status"}).exit_code, 0);
  }
  RunResult after = migrate({"up"});
  EXPECT_EQ(after.exit_code, 0) << after.out;
  EXPECT_EQ(recorded(), (Rows{{"public", "001", "1.0"}}));
}

TEST_F(Migrate, RollbackUndoesTheHighestReleaseAcrossSchemasInReverse) {
  file("public/1.9/000.up.sql", "CREATE TABLE log(seq serial, what text);");
  file("camunda/1.9/000.up.sql", "CREATE SCHEMA camunda;");
  for (const char* rel : {"public/1.9/001", "public/1.10/001_p", "public/1.10/002_p", "camunda/1.9/001_c9",
                          "camunda/1.10/001_c", "camunda/1.10/002_c"}) {
    std::string base = rel;
    file(base + ".up.sql", "SELECT 1;");
    file(base + ".down.sql", "INSERT INTO log(what) VALUES ('" + base + "');");
  }
  ASSERT_EQ(migrate({"up"}).exit_code, 0);

  RunResult r = migrate({"rollback"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "==> rollback  release 1.10  (" + m_db.name() +
                       ")\n"
                       "  camunda  002_c ... OK\n"
                       "  camunda  001_c ... OK\n"
                       "  public   002_p ... OK\n"
                       "  public   001_p ... OK\n"
                       "  Selesai. 4 migration di release 1.10 di-rollback.\n");
  EXPECT_EQ(session().query("SELECT what FROM log ORDER BY seq"),
            (Rows{{"camunda/1.10/002_c"}, {"camunda/1.10/001_c"}, {"public/1.10/002_p"}, {"public/1.10/001_p"}}));
  EXPECT_EQ(recorded(), (Rows{{"public", "000", "1.9"},
                              {"public", "001", "1.9"},
                              {"camunda", "000", "1.9"},
                              {"camunda", "001_c9", "1.9"}}));
}

TEST_F(Migrate, InterruptCancelsTheRunningStatementAndFreesTheLock) {
  file("public/1.0/001_first.up.sql", "CREATE TABLE first(x int);");
  // Ctrl+C at the terminal, then a termination request.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    file("public/1.0/002_slow.up.sql", "CREATE TABLE slow(x int); SELECT pg_sleep(60);");
    PtySession pty(TANDARU_BIN, {"migrate", "up"}, env());
    ASSERT_TRUE(pty.wait_for("002_slow ... ")) << pty.output();
    ASSERT_TRUE(wait_running("pg_sleep(60)"));
    const auto start = Clock::now();
    interrupt(pty, sig);
    EXPECT_EQ(pty.wait_exit(), 130) << pty.output();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    // (The terminal echoes Ctrl+C as ^C before FAILED.)
    EXPECT_NE(pty.output().find("FAILED\r\n❌ 002_slow (public): ERROR: canceling statement due to user request "
                                "(SQLSTATE 57014)\r\n  dibatalkan"),
              std::string::npos)
        << pty.output();
    EXPECT_EQ(running("pg_sleep(60)"), 0);
    // Every file before the interrupted one stays applied and recorded; the
    // interrupted one left nothing.
    EXPECT_EQ(session().query("SELECT to_regclass('public.first') IS NOT NULL, to_regclass('public.slow') IS NULL"),
              (Rows{{"t", "t"}}));
    EXPECT_EQ(recorded(), (Rows{{"public", "001_first", "1.0"}}));
  }
  // An immediate re-run finds the lock free.
  file("public/1.0/002_slow.up.sql", "CREATE TABLE slow(x int);");
  RunResult again = migrate({"up"});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(recorded(), (Rows{{"public", "001_first", "1.0"}, {"public", "002_slow", "1.0"}}));
}

TEST_F(Migrate, ServerFallingSilentMidStatementStillEndsOnInterrupt) {
  // The server stops answering while the statement runs, and the cancel
  // request gets no answer either: the command closes its side and ends.
  const PgServer& s = m_db.server();
  file("public/1.0/001_first.up.sql", "CREATE TABLE first(x int);");
  file("public/1.0/002_slow.up.sql", "CREATE TABLE slow(x int); SELECT pg_sleep(60);");
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    FreezingProxy proxy("127.0.0.1", std::stoi(s.port));
    ASSERT_EQ(s.host, "127.0.0.1");
    PtySession pty(TANDARU_BIN, {"migrate", "up"}, env({{"DB_PORT", std::to_string(proxy.port())}}));
    ASSERT_TRUE(pty.wait_for("002_slow ... ")) << pty.output();
    ASSERT_TRUE(wait_running("pg_sleep(60)"));
    proxy.freeze();
    const auto start = Clock::now();
    interrupt(pty, sig);
    EXPECT_EQ(pty.wait_exit(), 130) << pty.output();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(pty.output().find("FAILED\r\n❌ 002_slow (public): interrupted by a signal\r\n  dibatalkan"),
              std::string::npos)
        << pty.output();
    EXPECT_GE(proxy.accepted_while_frozen(), 1);  // the cancel request, never answered
    // Nothing of the interrupted file is committed; the one before is.
    EXPECT_EQ(recorded(), (Rows{{"public", "001_first", "1.0"}}));
    EXPECT_EQ(session().value("SELECT to_regclass('public.slow') IS NULL"), "t");
    // The server still runs the statement for the vanished client: end it.
    session().query(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() AND "
        "pid <> pg_backend_pid()");
    for (int i = 0; i < 100 && running("pg_sleep(60)") > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(session().value("SELECT to_regclass('public.slow') IS NULL"), "t");
  }
}

TEST_F(Migrate, SilentServerEndsAtTheConnectLimitOrAtOnceOnInterrupt) {
  // A server that accepts the connection and never answers.
  StallingServer silent;
  const std::string port = silent.url().substr(silent.url().rfind(':') + 1);
  file("public/1.0/001.up.sql", "SELECT 1;");
  const std::string limit_line = "❌ could not connect to host \"127.0.0.1\" port " + port +
                                 " within 1 s (connect limit; PGCONNECT_TIMEOUT changes it)\n";
  m_tool.set_env("DB_HOST", "127.0.0.1");
  m_tool.set_env("DB_PORT", port);
  m_tool.set_env("PGCONNECT_TIMEOUT", "1");
  struct Case {
    std::vector<std::string> args;
    bool json;
  };
  const Case with_limit[] = {
      {{"up"}, false}, {{"status"}, false}, {{"rollback"}, false}, {{"status", "-o", "json"}, true}};
  for (const auto& c : with_limit) {
    SCOPED_TRACE(c.args[0]);
    const auto start = Clock::now();
    RunResult r = migrate(c.args);
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(c.json ? r.err : r.out, limit_line);
    EXPECT_EQ(c.json ? r.out : r.err, "");
    EXPECT_GE(took, std::chrono::milliseconds(950));
    EXPECT_LT(took, std::chrono::seconds(4));
  }

  // No limit given (the 30-second default applies): Ctrl+C or a
  // termination request ends the wait at once.
  for (const auto& args : std::vector<std::vector<std::string>>{{"migrate", "status"}, {"migrate", "up"}}) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(args[1] + " " + std::to_string(sig));
      const int before = silent.accepted();
      PtySession pty(TANDARU_BIN, args, env({{"DB_HOST", "127.0.0.1"}, {"DB_PORT", port}, {"PGCONNECT_TIMEOUT", ""}}));
      for (int i = 0; i < 200 && silent.accepted() == before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_GT(silent.accepted(), before);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const auto start = Clock::now();
      interrupt(pty, sig);
      EXPECT_EQ(pty.wait_exit(), 130) << pty.output();
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
      EXPECT_NE(pty.output().find("❌ interrupted by a signal\r\n"), std::string::npos) << pty.output();
    }
  }
}

TEST_F(Migrate, RollbackStopsAtAMissingOrFailingDownScript) {
  file("public/1.0/001.up.sql", "CREATE TABLE one(x int);");
  file("public/1.0/001.down.sql", "DROP TABLE one;");
  file("public/1.0/002.up.sql", "SELECT 1;");
  file("public/1.0/003.up.sql", "CREATE TABLE three(x int);");
  file("public/1.0/003.down.sql", "DROP TABLE three;");
  ASSERT_EQ(migrate({"up"}).exit_code, 0);

  std::string down = m_root.path() + "/public/1.0/002.down.sql";
  RunResult missing = migrate({"rollback"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "==> rollback  release 1.0  (" + m_db.name() +
                             ")\n"
                             "  public   003 ... OK\n"
                             "  public   002 ... FAILED\n"
                             "❌ 002 (public): down hilang: " +
                             down + ": open " + down + ": No such file or directory\n");
  EXPECT_EQ(recorded(), (Rows{{"public", "001", "1.0"}, {"public", "002", "1.0"}}));

  // A down script whose SQL fails leaves its migration recorded.
  file("public/1.0/002.down.sql", "DROP TABLE not_there;");
  RunResult failing = migrate({"rollback"});
  EXPECT_EQ(failing.exit_code, 1);
  EXPECT_NE(failing.out.find("  public   002 ... FAILED\n❌ 002 (public): ERROR: table \"not_there\" does not exist"),
            std::string::npos)
      << failing.out;
  EXPECT_EQ(recorded(), (Rows{{"public", "001", "1.0"}, {"public", "002", "1.0"}}));
}

TEST_F(Migrate, RollbackNeverReadsADownFileOutsideTheReleaseFolder) {
  // A hand-written bookkeeping row pointing elsewhere; the file it names
  // exists, so only the path check stops it.
  file("public/1.0/001.up.sql", "SELECT 1;");
  file("elsewhere.down.sql", "CREATE TABLE should_not_exist(x int);");
  ASSERT_EQ(migrate({"up"}).exit_code, 0);
  session().query(
      "INSERT INTO migrate.migrations(schema_name, migration, release) VALUES ('public','z/../../../elsewhere','1.0')");

  RunResult r = migrate({"rollback"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("  public   z/../../../elsewhere ... FAILED\n❌ z/../../../elsewhere (public): down hilang: "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(session().value("SELECT to_regclass('public.should_not_exist') IS NULL"), "t");
}

TEST_F(Migrate, RollbackOfAnEmptyTableSucceeds) {
  RunResult r = migrate({"rollback"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Tidak ada yang bisa di-rollback (tabel migrations kosong).\n");
}

TEST_F(Migrate, StatusCreatesTheTableAndKeysMigrationsBySchemaAndName) {
  file("public/1.0/001.up.sql", "SELECT 1;");
  file("public/1.0/002.up.sql", "SELECT 1;");
  file("public/2.0/001b.up.sql", "SELECT 1;");
  file("camunda/1.0/001.up.sql", "SELECT 1;");

  RunResult empty = migrate({"status"});
  EXPECT_EQ(empty.exit_code, 0) << empty.out;
  EXPECT_EQ(empty.out, "==> status  (" + m_db.name() +
                           ")\n"
                           "\n  public/1.0\n    [ ] 001\n    [ ] 002\n"
                           "\n  public/2.0\n    [ ] 001b\n"
                           "\n  camunda/1.0\n    [ ] 001\n"
                           "\n  0 ter-apply, 4 menunggu.\n");
  EXPECT_EQ(recorded(), Rows{});  // the table exists now and is empty

  // 002 was applied from another release folder, gone.sql no longer exists.
  session().query(
      "INSERT INTO migrate.migrations(schema_name, migration, release) VALUES "
      "('public','002','0.9'), ('public','gone','1.0'), ('camunda','001b','1.0')");
  RunResult later = migrate({"status"});
  EXPECT_EQ(later.out, "==> status  (" + m_db.name() +
                           ")\n"
                           "\n  public/1.0\n    [ ] 001\n    [x] 002\n"
                           "\n  public/2.0\n    [ ] 001b\n"
                           "\n  camunda/1.0\n    [ ] 001\n"
                           "\n  1 ter-apply, 3 menunggu.\n");
  EXPECT_EQ(migrate({"up"}).out, header() +
                                     "  public   1.0          001 ... OK\n"
                                     "  public   2.0          001b ... OK\n"
                                     "  camunda  1.0          001 ... OK\n"
                                     "  Selesai. 3 migration baru ter-apply.\n");
}

TEST_F(Migrate, StatusForScriptsGatesOnPendingAndPrintsJson) {
  file("public/1.0/001.up.sql", "SELECT 1;");
  file("camunda/2.0/001.up.sql", "SELECT 1;");
  const std::string text = "==> status  (" + m_db.name() + ")\n\n  public/1.0\n    [ ] 001\n";

  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  // Exit statuses: pending (before up), none pending (after up), failure.
  const Case pending[] = {{{"status"}, 0},
                          {{"status", "--exit-code"}, 3},
                          {{"status", "-o", "json"}, 0},
                          {{"status", "--exit-code", "--output", "json"}, 3}};
  for (const auto& c : pending) {
    RunResult r = migrate(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << ::testing::PrintToString(c.args) << r.out << r.err;
  }
  EXPECT_EQ(migrate({"status", "--exit-code"}).out.rfind(text, 0), 0u);

  RunResult json = migrate({"status", "-o", "json"});
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(nlohmann::json::parse(json.out), nlohmann::json::parse(R"({"database":")" + m_db.name() + R"(",
      "applied":0,"pending":2,"migrations":[
        {"schema":"public","release":"1.0","name":"001","applied":false},
        {"schema":"camunda","release":"2.0","name":"001","applied":false}]})"));

  file("camunda/2.0/000_schema.up.sql", "CREATE SCHEMA camunda;");
  ASSERT_EQ(migrate({"up"}).exit_code, 0);
  const Case done[] = {{{"status", "--exit-code"}, 0}, {{"status", "--exit-code", "-ojson"}, 0}};
  for (const auto& c : done) {
    RunResult r = migrate(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << ::testing::PrintToString(c.args) << r.out << r.err;
  }
  auto applied = nlohmann::json::parse(migrate({"status", "--output=json"}).out);
  EXPECT_EQ(applied["applied"], 3);
  EXPECT_EQ(applied["pending"], 0);
  EXPECT_EQ(applied["migrations"][1]["name"], "000_schema");
  EXPECT_EQ(applied["migrations"][1]["applied"], true);

  // Failures: status 1, and in JSON mode the message on stderr only.
  RunResult gate_failed = migrate({"status", "--exit-code", "--password", "wrong-password"});
  EXPECT_EQ(gate_failed.exit_code, 1);
  EXPECT_EQ(gate_failed.out.rfind("❌ ", 0), 0u) << gate_failed.out;
  RunResult json_failed = migrate({"status", "-o", "json", "--port", "abc"});
  EXPECT_EQ(json_failed.exit_code, 1);
  EXPECT_EQ(json_failed.out, "");
  EXPECT_EQ(json_failed.err, "❌ port tidak valid: \"abc\"\n");
}

TEST_F(Migrate, SettingsComeFromFlagsThenEnvironmentThenTheEnvFile) {
  const PgServer& s = m_db.server();
  for (const char* name : {"DB_HOST", "DB_PORT", "DB_USER", "DB_PASS", "MIG_ROOT"}) m_tool.set_env(name, std::nullopt);
  m_tool.set_env("DB_NAME", "");  // empty counts as unset
  TempDir settings;
  write_file(settings / "migrate.env", "# connection\nDB_HOST=" + s.host + "\nDB_PORT='" + s.port + "'\nDB_USER=\"" +
                                           s.user + "\"\nDB_PASS=" + s.password +
                                           "\nDB_NAME=not_this_db\nMIG_ROOT=" + m_root.path() + "\n");
  file("public/1.0/001.up.sql", "SELECT 1;");

  RunResult from_file = migrate({"status", "--env-path", settings / "migrate.env"});
  EXPECT_EQ(from_file.exit_code, 1);
  EXPECT_EQ(from_file.out.rfind("❌ ", 0), 0u) << from_file.out;
  EXPECT_NE(from_file.out.find("not_this_db"), std::string::npos) << from_file.out;

  m_tool.set_env("DB_NAME", m_db.name());  // environment beats the file
  RunResult from_env = migrate({"status", "--env-path", settings / "migrate.env"});
  EXPECT_EQ(from_env.exit_code, 0) << from_env.out;
  EXPECT_EQ(from_env.out.rfind("==> status  (" + m_db.name() + ")\n", 0), 0u) << from_env.out;

  m_tool.set_env("DB_NAME", "not_this_either");  // the flag beats both
  RunResult from_flag = migrate({"status", "--env-path", settings / "migrate.env", "--dbname", m_db.name()});
  EXPECT_EQ(from_flag.exit_code, 0) << from_flag.out;
}

TEST_F(Migrate, SettingAndConnectionErrorsAreOneLineAndStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string want_prefix;
  } cases[] = {
      {{"up", "--port", "abc", "--dbname", ""}, "❌ port tidak valid: \"abc\"\n"},
      {{"up", "--schemas", "   "}, "❌ SCHEMAS kosong\n"},
      {{"status", "--env-path", m_root / "absent.env"}, "❌ gagal membaca --env-path " + (m_root / "absent.env")},
      {{"up", "--password", "wrong-password"}, "❌ "},
  };
  for (const auto& c : cases) {
    RunResult r = migrate(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[1];
    EXPECT_EQ(r.out.rfind(c.want_prefix, 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_NE(migrate({"up", "--password", "wrong-password"}).out.find("password authentication failed"),
            std::string::npos);
  // A database name is only ever a name, never a connection string.
  RunResult conninfo = migrate({"status", "--dbname", "dbname=postgres"});
  EXPECT_EQ(conninfo.exit_code, 1);
  EXPECT_NE(conninfo.out.find("database \"dbname=postgres\" does not exist"), std::string::npos) << conninfo.out;
  m_tool.set_env("DB_NAME", std::nullopt);
  EXPECT_EQ(migrate({"status"}).out, "❌ nama database kosong. Set --dbname, env DB_NAME, atau DB_NAME di --env-path\n");
}

TEST_F(Migrate, UnreadableReleaseFolderFailsBeforeAnyWork) {
  // The tool runs as nobody; the release folder belongs to root with 0700.
  file("public/1.0/001.up.sql", "SELECT 1;");
  ASSERT_EQ(::chmod(m_root.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((m_root / "public").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((m_root / "public/1.0").c_str(), 0700), 0);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  RunResult r =
      m_tool.run_program("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", TANDARU_BIN, "migrate", "up"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "❌ open " + m_root.path() + "/public/1.0: Permission denied\n");
  // The disk is read before connecting: not even the bookkeeping table exists.
  EXPECT_EQ(session().value("SELECT to_regclass('migrate.migrations') IS NULL"), "t");
}

TEST_F(Migrate, SameNameInTwoReleasesIsRefusedBeforeAnyWork) {
  // Numbering restarts per release; the bookkeeping would take the second
  // file for applied (or trip over the unique key).
  file("public/1.0/001_init.up.sql", "CREATE TABLE one(x int);");
  file("public/1.1/001_init.up.sql", "CREATE TABLE two(x int);");
  file("camunda/1.0/001_init.up.sql", "SELECT 1;");  // same name, other schema: fine
  std::string want = "❌ nama migration ganda di schema public: " + m_root.path() + "/public/1.0/001_init.up.sql dan " +
                     m_root.path() + "/public/1.1/001_init.up.sql (ganti salah satu nama)\n";
  for (const char* op : {"up", "status", "rollback"}) {
    RunResult r = migrate({op});
    EXPECT_EQ(r.exit_code, 1) << op;
    EXPECT_EQ(r.out, want) << op;
  }
  EXPECT_EQ(session().value("SELECT to_regclass('migrate.migrations') IS NULL"), "t");

  // Renamed, both run.
  ::rename((m_root / "public/1.1/001_init.up.sql").c_str(), (m_root / "public/1.1/001_more.up.sql").c_str());
  RunResult fixed = migrate({"up"});
  EXPECT_EQ(fixed.exit_code, 0) << fixed.out;
  EXPECT_EQ(recorded(),
            (Rows{{"public", "001_init", "1.0"}, {"public", "001_more", "1.1"}, {"camunda", "001_init", "1.0"}}));
}

TEST_F(Migrate, MissingOrNonFolderRootFailsBeforeConnecting) {
  write_file(m_root / "plain.txt", "x");
  struct Case {
    std::string root;
    std::string want;
  } cases[] = {
      {m_root / "absent", "❌ folder migrations tidak ditemukan: " + (m_root / "absent") + "\n"},
      {m_root / "plain.txt", "❌ folder migrations bukan folder: " + (m_root / "plain.txt") + "\n"},
  };
  for (const auto& c : cases) {
    for (const char* op : {"up", "status", "rollback"}) {
      // A wrong password proves no connection is attempted.
      RunResult r = migrate({op, "--path", c.root, "--password", "wrong-password"});
      EXPECT_EQ(r.exit_code, 1) << op;
      EXPECT_EQ(r.out, c.want) << op;
    }
  }
  EXPECT_EQ(session().value("SELECT to_regnamespace('migrate') IS NULL"), "t");
}

TEST_F(Migrate, MissingSchemaFolderContributesNothingAndANamedOneIsWarnedAbout) {
  file("public/1.0/001.up.sql", "SELECT 1;");
  // The built-in list names camunda, which has no folder here: nobody typed
  // it, so nothing is said.
  RunResult defaults = migrate({"status"});
  EXPECT_EQ(defaults.exit_code, 0) << defaults.out;
  EXPECT_EQ(defaults.err, "");

  auto warning = [this](const std::string& schema) {
    return "⚠️  schema " + schema + ": folder " + (m_root / schema) +
           " tidak ada - tidak ada migration untuk schema ini\n";
  };
  // A typo: standard output and exit status as for any missing folder.
  RunResult typo = migrate({"up", "--schemas", "publc"});
  EXPECT_EQ(typo.exit_code, 0) << typo.out;
  EXPECT_EQ(typo.out, header() + "  Nothing to migrate. Semua sudah ter-apply.\n");
  EXPECT_EQ(typo.err, warning("publc"));
  EXPECT_EQ(recorded(), Rows{});

  m_tool.set_env("SCHEMAS", "publc public camunda");
  RunResult from_env = migrate({"status"});
  EXPECT_EQ(from_env.exit_code, 0);
  EXPECT_EQ(from_env.err, warning("publc") + warning("camunda"));
  RunResult json = migrate({"status", "-o", "json"});
  EXPECT_EQ(json.err, warning("publc") + warning("camunda"));
  EXPECT_EQ(nlohmann::json::parse(json.out)["pending"], 1);
}

TEST_F(Migrate, GroupWithoutSubcommandPrintsHelp) {
  RunResult r = migrate({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Koneksi & lokasi (prioritas: flag > env var > file --env-path > default):\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("--env-path string   file env KEY=VALUE berisi DB_* (opsional)"), std::string::npos);
}

}  // namespace
}  // namespace tandaru::test
