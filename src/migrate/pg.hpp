#pragma once
// A thin RAII layer over libpq: one connection, whole-text execution over the
// simple query protocol, parameterised queries, results as text.
//
// Nothing here blocks without end or past an interrupt: the connection is
// made without blocking under a connect limit, and every statement is sent
// and awaited on the socket while an interrupt (base/interrupt_wakeup.hpp)
// can end the wait. After an interrupt the running statement is cancelled,
// the connection closed (which rolls back an open transaction and frees
// session locks), and every later call fails at once with kInterrupted.
#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tandaru::migrate {

// The run was stopped by Ctrl+C or a termination request.
inline constexpr ErrorKind kInterrupted{"interrupted by a signal"};
// The server was not connected within the connect limit.
inline constexpr ErrorKind kConnectTimedOut{"connect limit reached"};

// The connect limit when neither PGCONNECT_TIMEOUT nor a connect_timeout of
// the connection's service sets one.
inline constexpr std::chrono::milliseconds kDefaultConnectLimit{std::chrono::seconds(30)};

struct ConnectParams {
  std::string host;
  std::string port;
  std::string user;
  std::string password;  // empty: the client's usual sources (PGPASSWORD, ~/.pgpass)
  std::string dbname;
  std::chrono::milliseconds default_connect_limit = kDefaultConnectLimit;
};

// The connect limit for a connect_timeout value as the client reads it
// (whole seconds, blanks around allowed): empty, zero or negative give
// `fallback`, as the command never waits without end; other text fails with
// the client's own message.
Result<std::chrono::milliseconds> connect_limit(const std::string& value, std::chrono::milliseconds fallback);

// Rows of text values; a NULL reads as "".
struct Rows {
  std::vector<std::vector<std::string>> rows;
};

class PgConnection {
 public:
  // Connects with the client's defaults (PG* variables and service files)
  // for everything not given. The database name is only ever a name, never
  // read as a connection string. Fails with kConnectTimedOut after the
  // connect limit (naming host, port and limit) and with kInterrupted at
  // once after an interrupt, in any phase: name lookup, connect, sign-in.
  static Result<PgConnection> open(const ConnectParams& params);

  // Runs `sql` as one simple-protocol call; it may hold several statements.
  Status exec(const std::string& sql);
  // Runs one statement with text parameters and returns its rows.
  Result<Rows> query(const std::string& sql, const std::vector<std::string>& params = {});

 private:
  struct Closer {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  struct ResultCloser {
    void operator()(PGresult* r) const { PQclear(r); }
  };
  using ResultPtr = std::unique_ptr<PGresult, ResultCloser>;

  explicit PgConnection(PGconn* c) : m_conn(c) {}
  // Sends with `send` and waits for the command's answer: the first error,
  // else the last result, as PQexec gives it.
  template <class Send>
  Result<ResultPtr> run(Send send);
  Result<ResultPtr> await_answer();
  // After an interrupt: cancels the statement, waits a little for its
  // answer, and closes the connection unless the statement had finished.
  Result<ResultPtr> stop_after_interrupt();
  Error stopped();

  std::unique_ptr<PGconn, Closer> m_conn;
};

}  // namespace tandaru::migrate
