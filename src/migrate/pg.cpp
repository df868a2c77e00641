#include "migrate/pg.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <csignal>

#include "base/interrupt_handlers.hpp"

namespace tandaru::migrate {

namespace {

struct ResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultCloser>;

// libpq's messages end with a line feed and may continue on indented lines;
// the tool prints errors on one line.
std::string one_line(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\n') {
      while (i < text.size() && (text[i] == '\n' || text[i] == '\t' || text[i] == ' ')) ++i;
      if (i < text.size() && !out.empty()) out += ' ';
      continue;
    }
    out += text[i++];
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

// A server error as "ERROR: <message> (SQLSTATE <code>)"; other failures as
// the client's message.
Error result_error(const PGresult* r, PGconn* conn) {
  const char* severity = r != nullptr ? PQresultErrorField(r, PG_DIAG_SEVERITY) : nullptr;
  const char* primary = r != nullptr ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* code = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (severity != nullptr && primary != nullptr && code != nullptr) {
    return Error(fmt::format("{}: {} (SQLSTATE {})", severity, primary, code));
  }
  std::string msg = r != nullptr ? PQresultErrorMessage(r) : "";
  if (msg.empty()) msg = PQerrorMessage(conn);
  if (msg.empty()) msg = "unknown database error";
  return Error(one_line(msg));
}

// The interrupt handler's view: the cancel handle of the open connection
// and the signal that came. Both are lock-free, as a handler needs.
std::atomic<PGcancel*> g_cancel{nullptr};
volatile std::sig_atomic_t g_signal = 0;
InterruptHandlers g_handlers;

extern "C" void on_interrupt(int sig) {
  g_signal = sig;
  // PQcancel may be called from a signal handler.
  if (PGcancel* cancel = g_cancel.load()) {
    char errbuf[256];
    (void)PQcancel(cancel, errbuf, sizeof errbuf);
  }
}

}  // namespace

void PgConnection::CancelFree::operator()(PGcancel* c) const {
  PGcancel* expected = c;
  g_cancel.compare_exchange_strong(expected, nullptr);
  PQfreeCancel(c);
}

InterruptScope::InterruptScope() {
  g_signal = 0;
  g_handlers.install(on_interrupt);
}

InterruptScope::~InterruptScope() { g_handlers.restore(); }

int InterruptScope::received() { return g_signal; }

Result<PgConnection> PgConnection::open(const ConnectParams& params) {
  // Empty values are skipped by libpq, which then uses its own defaults.
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {params.host.c_str(),     params.port.c_str(),   params.user.c_str(),
                          params.password.c_str(), params.dbname.c_str(), nullptr};
  PGconn* raw = PQconnectdbParams(keys, values, /*expand_dbname=*/0);
  if (raw == nullptr) return fail("out of memory while connecting to the database");
  PgConnection conn(raw);
  if (PQstatus(raw) != CONNECTION_OK) return fail(one_line(PQerrorMessage(raw)));
  // Server notices ("schema ... already exists, skipping") are not the
  // user's business; libpq would print them on standard error.
  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  conn.m_cancel.reset(PQgetCancel(raw));
  g_cancel.store(conn.m_cancel.get());
  return conn;
}

Status PgConnection::exec(const std::string& sql) {
  // PQexec returns only the last statement's result; when an earlier one
  // fails the server stops there and that failure is what comes back.
  ResultPtr r(PQexec(m_conn.get(), sql.c_str()));
  ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return {};
  return result_error(r.get(), m_conn.get());
}

Result<Rows> PgConnection::query(const std::string& sql, const std::vector<std::string>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p.c_str());
  ResultPtr r(PQexecParams(m_conn.get(), sql.c_str(), static_cast<int>(params.size()), nullptr,
                           values.empty() ? nullptr : values.data(), nullptr, nullptr, 0));
  ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return result_error(r.get(), m_conn.get());
  Rows out;
  int n = PQntuples(r.get());
  int cols = PQnfields(r.get());
  out.rows.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::vector<std::string> row;
    row.reserve(static_cast<size_t>(cols));
    for (int j = 0; j < cols; ++j) row.emplace_back(PQgetvalue(r.get(), i, j), PQgetlength(r.get(), i, j));
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace tandaru::migrate
