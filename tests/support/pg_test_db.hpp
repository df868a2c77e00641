#pragma once
// A fresh PostgreSQL database per test on the server that
// scripts/test.d/postgres.sh starts (TANDARU_TEST_PG* variables). Tests that
// use it fail, not skip, when the server is not configured.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tandaru::test {

struct PgServer {
  std::string host;
  std::string port;
  std::string user;
  std::string password;

  // The server from the environment, or nullopt after reporting a failure.
  static std::optional<PgServer> from_env() {
    auto get = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v == nullptr ? "" : v);
    };
    PgServer s{get("TANDARU_TEST_PGHOST"), get("TANDARU_TEST_PGPORT"), get("TANDARU_TEST_PGUSER"),
               get("TANDARU_TEST_PGPASSWORD")};
    if (s.host.empty() || s.port.empty() || s.user.empty()) {
      ADD_FAILURE() << "PostgreSQL for tests is not configured (TANDARU_TEST_PGHOST/PGPORT/PGUSER/PGPASSWORD): "
                       "run scripts/test, or `source scripts/test.d/postgres.sh` before running tests by hand";
      return std::nullopt;
    }
    return s;
  }
};

// One open libpq connection; queries return rows of text ("" for NULL).
class PgSession {
 public:
  PgSession(const PgServer& s, const std::string& dbname) {
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* values[] = {s.host.c_str(),     s.port.c_str(), s.user.c_str(),
                            s.password.c_str(), dbname.c_str(), nullptr};
    m_conn = PQconnectdbParams(keys, values, 0);
    if (PQstatus(m_conn) != CONNECTION_OK) ADD_FAILURE() << "connect to " << dbname << ": " << PQerrorMessage(m_conn);
    PQsetNoticeProcessor(
        m_conn, [](void*, const char*) {}, nullptr);
  }
  ~PgSession() { PQfinish(m_conn); }
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  bool ok() const { return PQstatus(m_conn) == CONNECTION_OK; }

  std::vector<std::vector<std::string>> query(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    PGresult* r = PQexec(m_conn, sql.c_str());
    ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      ADD_FAILURE() << "query failed: " << sql << ": " << PQresultErrorMessage(r);
    } else {
      for (int i = 0; i < PQntuples(r); ++i) {
        std::vector<std::string> row;
        for (int j = 0; j < PQnfields(r); ++j) row.emplace_back(PQgetvalue(r, i, j));
        rows.push_back(std::move(row));
      }
    }
    PQclear(r);
    return rows;
  }

  // The single value of a one-row, one-column query ("" when none).
  std::string value(const std::string& sql) {
    auto rows = query(sql);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
  }

 private:
  PGconn* m_conn = nullptr;
};

// Unique lower-case text for names of one test ("<pid>_<n>_<random>").
inline std::string unique_suffix() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(rd() % 1000000);
}

// Creates a database with a unique name and drops it on destruction.
class TestDatabase {
 public:
  TestDatabase() {
    auto server = PgServer::from_env();
    if (!server) return;
    m_server = *server;
    m_name = "tandaru_t_" + unique_suffix();
    PgSession admin(m_server, "postgres");
    if (!admin.ok()) return;
    admin.query("CREATE DATABASE " + m_name);
    m_ready = true;
  }
  ~TestDatabase() {
    if (!m_ready) return;
    PgSession admin(m_server, "postgres");
    if (admin.ok()) admin.query("DROP DATABASE IF EXISTS " + m_name + " WITH (FORCE)");
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  bool ready() const { return m_ready; }
  const std::string& name() const { return m_name; }
  const PgServer& server() const { return m_server; }

 private:
  PgServer m_server;
  std::string m_name;
  bool m_ready = false;
};

// Holds a session-level advisory lock on the server until destruction, so
// tests of several processes that share fixed database names take turns.
// The lock of the tests that install with the fixed local database names
// (tandaru_db, keycloak_db).
inline constexpr long long kLocalDatabaseNamesLock = 0x7464'6462'0001;

class AdvisoryLock {
 public:
  AdvisoryLock(const PgServer& s, long long key) : m_session(s, "postgres") {
    if (m_session.ok()) m_session.query("SELECT pg_advisory_lock(" + std::to_string(key) + ")");
  }

 private:
  PgSession m_session;
};

// Holds the fixed local database names for one test: waits for the lock,
// then drops both databases now and again at the end.
class LocalDatabases {
 public:
  explicit LocalDatabases(const PgServer& pg) : m_pg(pg), m_lock(pg, kLocalDatabaseNamesLock) { drop(); }
  ~LocalDatabases() { drop(); }
  LocalDatabases(const LocalDatabases&) = delete;
  LocalDatabases& operator=(const LocalDatabases&) = delete;

 private:
  void drop() {
    PgSession admin(m_pg, "postgres");
    for (const char* db : {"tandaru_db", "keycloak_db"}) {
      admin.query(std::string("DROP DATABASE IF EXISTS ") + db + " WITH (FORCE)");
    }
  }
  PgServer m_pg;
  AdvisoryLock m_lock;
};

// A login role with CREATEDB and a random password, and the databases named
// through it; the databases and the role are dropped on destruction.
class TestRole {
 public:
  explicit TestRole(const PgServer& s) : m_server(s), m_name("tandaru_r_" + unique_suffix()) {
    std::random_device rd;
    static const char* hex = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) m_password += hex[rd() % 16];
    PgSession admin(m_server, "postgres");
    if (admin.ok()) admin.query("CREATE ROLE " + m_name + " LOGIN CREATEDB PASSWORD '" + m_password + "'");
  }
  ~TestRole() {
    PgSession admin(m_server, "postgres");
    if (!admin.ok()) return;
    for (const auto& db : m_databases) admin.query("DROP DATABASE IF EXISTS \"" + db + "\" WITH (FORCE)");
    admin.query("DROP ROLE IF EXISTS " + m_name);
  }
  TestRole(const TestRole&) = delete;
  TestRole& operator=(const TestRole&) = delete;

  const std::string& name() const { return m_name; }
  const std::string& password() const { return m_password; }
  // A unique database name "<prefix>_<suffix>", dropped with the role.
  std::string database(const std::string& prefix) {
    m_databases.push_back(prefix + "_" + unique_suffix());
    return m_databases.back();
  }

 private:
  PgServer m_server;
  std::string m_name;
  std::string m_password;
  std::vector<std::string> m_databases;
};

}  // namespace tandaru::test
