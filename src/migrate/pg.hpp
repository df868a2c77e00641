#pragma once
// A thin RAII layer over libpq: one connection, whole-text execution over the
// simple query protocol, parameterised queries, results as text.
#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tandaru::migrate {

struct ConnectParams {
  std::string host;
  std::string port;
  std::string user;
  std::string password;  // empty: the client's usual sources (PGPASSWORD, ~/.pgpass)
  std::string dbname;
};

// Rows of text values; a NULL reads as "".
struct Rows {
  std::vector<std::vector<std::string>> rows;
};

class PgConnection {
 public:
  // Connects with the client's defaults (PG* variables and service files)
  // for everything not given. The database name is only ever a name, never
  // read as a connection string.
  static Result<PgConnection> open(const ConnectParams& params);

  // Runs `sql` as one simple-protocol call; it may hold several statements.
  Status exec(const std::string& sql);
  // Runs one statement with text parameters and returns its rows.
  Result<Rows> query(const std::string& sql, const std::vector<std::string>& params = {});

 private:
  struct Closer {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  // Also withdraws the handle from the interrupt handler before freeing it.
  struct CancelFree {
    void operator()(PGcancel* c) const;
  };
  explicit PgConnection(PGconn* c) : m_conn(c) {}
  std::unique_ptr<PGconn, Closer> m_conn;
  std::unique_ptr<PGcancel, CancelFree> m_cancel;
};

// While a scope lives, SIGINT and SIGTERM do not end the process: they ask
// the server to cancel the statement running on the newest open connection
// (its transaction then rolls back) and are remembered, so that the caller
// can stop, close the connection (which frees the advisory lock) and end
// the process itself. The previous handlers come back with the scope's end.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
  // The signal that came while a scope was alive, or 0.
  static int received();
};

}  // namespace tandaru::migrate
