// `tandaru migrate up` of 1,000 small migration files on a fresh database
// against one psql session running the same files, each inside BEGIN/COMMIT
// with the same bookkeeping INSERT; then `tandaru migrate status` over the
// applied files. Needs the test PostgreSQL server:
//   source scripts/test.d/postgres.sh && scripts/bench migrate_bench
// Exits 1 when a target is missed (up at most 1.3x the baseline, status
// under 0.3 s median).
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "bench_util.hpp"
#include "migrate/pg.hpp"

namespace {

using tandaru::Command;
using tandaru::Env;
using tandaru::Stream;
using tandaru::SystemProcessRunner;
using tandaru::migrate::ConnectParams;
using tandaru::migrate::PgConnection;

// Writes one tree of migration files and applies it in two ways, each to a new database: through
// the tool, and through a single psql script built from the same list. The databases are created
// and dropped with admin, and timed_run measures the child processes. The tool's database from the
// last round is kept, so that the status command has a complete set of applied files to look at. A
// failure anywhere in the timed runs clears one shared flag, which stops further rounds and gives
// exit code 1 after the cleanup.
constexpr int kReleases = 10;
constexpr int kFilesPerRelease = 50;
constexpr int kRounds = 3;
constexpr int kStatusRuns = 15;
constexpr double kUpTarget = 1.3;
constexpr double kStatusTarget = 0.3;

// Filled from the TANDARU_TEST_PG* variables. The password may be empty; the other three must be
// set.
struct Server {
  std::string host, port, user, password;
};

// Building a std::string from a null pointer is undefined, so an unset variable is turned into an
// empty string.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Opens a new connection to the `postgres` database for each statement, because PostgreSQL cannot
// drop the database a session is connected to. Errors are printed here, so callers that only clean
// up can ignore the result.
bool admin(const Server& s, const std::string& sql) {
  auto conn = PgConnection::open(ConnectParams{s.host, s.port, s.user, s.password, "postgres"});
  if (!conn) {
    std::cerr << "connect: " << conn.error().message() << "\n";
    return false;
  }
  auto st = conn->exec(sql);
  if (!st) std::cerr << sql << ": " << st.error().message() << "\n";
  return static_cast<bool>(st);
}

// Describes one file for the baseline: `path` is what psql includes, and the other three become
// its bookkeeping row.
struct MigrationFile {
  std::string schema, release, name, path;
};

// 2 schemas x 10 releases x 50 files, each a CREATE TABLE plus an INSERT.
std::vector<MigrationFile> write_tree(const std::string& root) {
  std::vector<MigrationFile> files;
  for (const char* schema : {"public", "camunda"}) {
    for (int r = 1; r <= kReleases; ++r) {
      std::string release = fmt::format("1.{}", r);
      for (int f = 1; f <= kFilesPerRelease; ++f) {
        // Release 2, file 7 gives "007_create_t2_7". The release is part of the name because the
        // bookkeeping table allows each name only once per schema.
        std::string name = fmt::format("{:03}_create_t{}_{}", f, r, f);
        // The CREATE TABLE names no schema, so the schema is put into the table name, as in
        // t_public_2_7; the two sets cannot collide even if they land in the same place.
        std::string table = fmt::format("t_{}_{}_{}", schema, r, f);
        std::string sql;
        // Only the first file of the first camunda release creates the schema; the files after it
        // rely on that order.
        if (std::string(schema) == "camunda" && r == 1 && f == 1) sql += "CREATE SCHEMA IF NOT EXISTS camunda;\n";
        sql += fmt::format("CREATE TABLE {} (id integer PRIMARY KEY, note text NOT NULL);\n", table);
        sql += fmt::format("INSERT INTO {} (id, note) VALUES (1, 'created by {}');\n", table, name);
        std::string path = fmt::format("{}/{}/{}/{}.up.sql", root, schema, release, name);
        (void)tandaru::fs::make_dirs(tandaru::fs::dir_name(path), 0755);
        (void)tandaru::fs::write_atomic(path, sql, 0644);
        // The order of this list is the order in which the baseline applies the files, with
        // releases counted as numbers, so 1.10 comes after 1.9.
        files.push_back({schema, release, name, path});
      }
    }
  }
  return files;
}

std::string baseline_script(const std::vector<MigrationFile>& files) {
  std::string s =
      "CREATE SCHEMA IF NOT EXISTS migrate;\n"
      "CREATE TABLE IF NOT EXISTS migrate.migrations (id bigserial PRIMARY KEY, schema_name text NOT NULL, "
      "migration text NOT NULL, release text NOT NULL, applied_at timestamptz NOT NULL DEFAULT now(), "
      "UNIQUE (schema_name, migration));\n";
  for (const auto& f : files) {
    // `\i` makes psql read the file within the running session, so the baseline pays for one
    // process and one connection in total.
    s += "BEGIN;\n\\i '" + f.path + "'\n";
    // Stands before the COMMIT, so a file's changes and its record take effect together or not at
    // all.
    s += fmt::format("INSERT INTO migrate.migrations(schema_name,migration,release) VALUES ('{}','{}','{}');\n",
                     f.schema, f.name, f.release);
    s += "COMMIT;\n";
  }
  return s;
}

// A child with captured output, no input, and `vars` added to its environment.
Command make_command(std::string program, std::vector<std::string> args, std::map<std::string, std::string> vars) {
  Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.env = std::move(vars);
  cmd.stdin_data = "";
  cmd.out = Stream::kCapture;
  cmd.err = Stream::kCapture;
  return cmd;
}

// `ok` is only ever set to false, so one flag can collect failures over several calls. The time is
// returned even for a failed run; callers discard it by checking the flag.
double timed_run(SystemProcessRunner& runner, const Command& cmd, bool* ok) {
  auto start = std::chrono::steady_clock::now();
  auto r = runner.run(cmd);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // An empty `r` means the program could not be run at all, while ok() being false means it ran
  // and failed. Only the second case has captured output to print.
  if (!r || !r->ok()) {
    std::cerr << cmd.program << " failed: " << (r ? r->out + r->err : r.error().message()) << "\n";
    *ok = false;
  }
  return secs;
}

}  // namespace

int main() {
  Server s{env_or_empty("TANDARU_TEST_PGHOST"), env_or_empty("TANDARU_TEST_PGPORT"),
           env_or_empty("TANDARU_TEST_PGUSER"), env_or_empty("TANDARU_TEST_PGPASSWORD")};
  if (s.host.empty() || s.port.empty() || s.user.empty()) {
    std::cerr << "migrate_bench: set TANDARU_TEST_PG* first: source scripts/test.d/postgres.sh\n";
    // Exit code 2 stands for a missing setup and keeps it apart from 1, a failed run or a missed
    // target.
    return 2;
  }
  Env env = Env::from_process();
  auto psql = tandaru::find_program("psql", env);
  if (!psql) {
    std::cerr << "migrate_bench: psql not found\n";
    return 2;
  }

  // The process id keeps benchmarks that run at the same time in separate folders, and the
  // database names below use it likewise.
  std::string root =
      (std::filesystem::temp_directory_path() / fmt::format("tandaru-migrate-bench-{}", getpid())).string();
  auto files = write_tree(root);
  std::string script_path = root + "/baseline.sql";
  (void)tandaru::fs::write_atomic(script_path, baseline_script(files), 0644);

  SystemProcessRunner runner{env};
  std::vector<double> up_times, base_times;
  bool ok = true;
  std::string status_db;
  for (int round = 0; round < kRounds && ok; ++round) {
    std::string tool_db = fmt::format("tandaru_bench_tool_{}_{}", getpid(), round);
    std::string base_db = fmt::format("tandaru_bench_base_{}_{}", getpid(), round);
    // The second database is not attempted when the first cannot be created.
    ok = admin(s, "CREATE DATABASE " + tool_db) && admin(s, "CREATE DATABASE " + base_db);
    if (!ok) break;

    Command up = make_command(TANDARU_BIN, {"migrate", "up"},
                              {{"DB_HOST", s.host},
                               {"DB_PORT", s.port},
                               {"DB_USER", s.user},
                               {"DB_PASS", s.password},
                               {"DB_NAME", tool_db},
                               {"MIG_ROOT", root}});
    // `-X` skips the user's psqlrc. Without ON_ERROR_STOP psql would carry on after an SQL error
    // and still exit with 0, so a broken baseline would count as a valid time. The password goes
    // through PGPASSWORD, which psql's client library reads.
    Command base = make_command(*psql,
                                {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", s.host, "-p", s.port, "-U", s.user, "-d",
                                 base_db, "-f", script_path},
                                {{"PGPASSWORD", s.password}});

    // Alternate which side goes first so neither always meets a warm server.
    if (round % 2 == 0) {
      up_times.push_back(timed_run(runner, up, &ok));
      base_times.push_back(timed_run(runner, base, &ok));
    } else {
      base_times.push_back(timed_run(runner, base, &ok));
      up_times.push_back(timed_run(runner, up, &ok));
    }
    // FORCE ends sessions that are still connected, which would otherwise make the drop fail.
    admin(s, "DROP DATABASE IF EXISTS " + base_db + " WITH (FORCE)");
    // With three rounds, the tool databases of rounds 0 and 1 are dropped here and that of round 2
    // is kept for the status runs.
    if (round + 1 < kRounds) {
      admin(s, "DROP DATABASE IF EXISTS " + tool_db + " WITH (FORCE)");
    } else {
      status_db = tool_db;
    }
  }

  std::vector<double> status_times;
  if (ok && !status_db.empty()) {
    Command status = make_command(TANDARU_BIN, {"migrate", "status"},
                                  {{"DB_HOST", s.host},
                                   {"DB_PORT", s.port},
                                   {"DB_USER", s.user},
                                   {"DB_PASS", s.password},
                                   {"DB_NAME", status_db},
                                   {"MIG_ROOT", root}});
    // Stops at the first failure, as there is no use in timing a command that does not work.
    for (int i = 0; i < kStatusRuns && ok; ++i) status_times.push_back(timed_run(runner, status, &ok));
  }
  // Runs after failures too; the name is empty when the loop ended before the last round had
  // stored it.
  if (!status_db.empty()) admin(s, "DROP DATABASE IF EXISTS " + status_db + " WITH (FORCE)");
  std::filesystem::remove_all(root);
  // Placed after the cleanup, so a failed benchmark removes its files as well. Past this point
  // every list of times has an element, which the medians require.
  if (!ok) return 1;

  double up_med = bench::median(up_times);
  double base_med = bench::median(base_times);
  double ratio = up_med / base_med;
  double status_med = bench::median(status_times);
  // A ratio of exactly 1.3 still meets its target, whereas a status median of exactly 0.3 s
  // misses.
  bool up_ok = ratio <= kUpTarget;
  bool status_ok = status_med < kStatusTarget;
  std::cout << fmt::format(
      "migrate up, {} files:  tandaru {:.3f} s   psql baseline {:.3f} s   ratio {:.2f}x "
      "(target <= {:.1f}x) {}\n",
      files.size(), up_med, base_med, ratio, kUpTarget, up_ok ? "OK" : "MISSED");
  std::cout << fmt::format("migrate status, {} applied files: median {:.3f} s over {} runs (target < {:.1f} s) {}\n",
                           files.size(), status_med, status_times.size(), kStatusTarget, status_ok ? "OK" : "MISSED");
  return up_ok && status_ok ? 0 : 1;
}
