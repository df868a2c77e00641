#include "migrate/pg.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/interrupt_wakeup.hpp"
#include "base/text.hpp"

namespace tandaru::migrate {

namespace {

using Clock = std::chrono::steady_clock;

// After an interrupt the statement is cancelled; the cancel request may take
// this long, and the whole orderly stop (cancel and the server's answer)
// this long, so that the command ends within a few seconds even when the
// server no longer answers at all.
constexpr auto kCancelLimit = std::chrono::seconds(2);
constexpr auto kStopLimit = std::chrono::seconds(3);

// How often the wait for the connect helper looks whether it is done (an
// interrupt ends the wait at once).
constexpr auto kHelperSlice = std::chrono::milliseconds(20);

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

// The client's own account of what went wrong on `conn`.
Error client_error(const PGconn* conn) {
  std::string msg = one_line(PQerrorMessage(conn));
  if (msg.empty()) msg = "unknown database error";
  return Error(msg);
}

// A server error as "ERROR: <message> (SQLSTATE <code>)"; other failures as
// the client's message.
Error result_error(const PGresult* r, const PGconn* conn) {
  const char* severity = r != nullptr ? PQresultErrorField(r, PG_DIAG_SEVERITY) : nullptr;
  const char* primary = r != nullptr ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* code = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (severity != nullptr && primary != nullptr && code != nullptr) {
    return Error(fmt::format("{}: {} (SQLSTATE {})", severity, primary, code));
  }
  std::string msg = r != nullptr ? one_line(PQresultErrorMessage(r)) : "";
  if (!msg.empty()) return Error(msg);
  return client_error(conn);
}

bool succeeded(const PGresult* r) {
  ExecStatusType st = PQresultStatus(r);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY;
}

bool copying(const PGresult* r) {
  ExecStatusType st = PQresultStatus(r);
  return st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH;
}

// The answer to a command of several statements, as PQexec gives it: the
// first error, else the last result.
template <class Ptr>
void keep(Ptr& answer, Ptr next) {
  if (answer && PQresultStatus(answer.get()) == PGRES_FATAL_ERROR) return;
  answer = std::move(next);
}

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

Error connect_timed_out(const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
  return Error(kConnectTimedOut)
      .wrap(fmt::format("could not connect to host \"{}\" port {} within {} (connect limit; PGCONNECT_TIMEOUT "
                        "changes it)",
                        text::printable(host), text::printable(port), limit_text(limit)));
}

// The connect limit from the client's defaults: PGCONNECT_TIMEOUT, or a
// connect_timeout of the service named by PGSERVICE.
Result<std::chrono::milliseconds> effective_connect_limit(std::chrono::milliseconds fallback) {
  std::string value;
  if (PQconninfoOption* defaults = PQconndefaults()) {
    for (PQconninfoOption* o = defaults; o->keyword != nullptr; ++o) {
      if (std::string_view(o->keyword) == "connect_timeout" && o->val != nullptr) value = o->val;
    }
    PQconninfoFree(defaults);
  }
  return connect_limit(value, fallback);
}

// PQconnectStartParams looks the host name up before it returns, which can
// take long; it runs on a helper thread so that the wait for it keeps to the
// connect limit and ends at an interrupt. A helper given up on closes what
// it made itself.
struct ConnectStart {
  std::vector<std::string> values;
  std::mutex mutex;
  bool done = false;
  bool abandoned = false;
  PGconn* conn = nullptr;

  PGconn* start() const {
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    // Empty values are skipped by libpq, which then uses its own defaults.
    const char* vals[] = {values[0].c_str(), values[1].c_str(), values[2].c_str(),
                          values[3].c_str(), values[4].c_str(), nullptr};
    return PQconnectStartParams(keys, vals, /*expand_dbname=*/0);
  }
};

enum class StartEnd { kStarted, kInterrupted, kTimedOut };

StartEnd start_connect(const ConnectParams& params, Deadline deadline, PGconn** out) {
  auto shared = std::make_shared<ConnectStart>();
  shared->values = {params.host, params.port, params.user, params.password, params.dbname};
  try {
    std::thread([shared] {
      shield_thread_from_interrupts();
      PGconn* conn = shared->start();
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (shared->abandoned) {
        PQfinish(conn);
        return;
      }
      shared->conn = conn;
      shared->done = true;
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: look the name up here.
    *out = shared->start();
    return StartEnd::kStarted;
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (shared->done) {
        *out = shared->conn;
        return StartEnd::kStarted;
      }
    }
    Wake wake = wait_interrupt(std::min(deadline, Clock::now() + kHelperSlice));
    if (wake == Wake::kInterrupted || Clock::now() >= deadline) {
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (shared->done) {
        PQfinish(shared->conn);
      } else {
        shared->abandoned = true;
      }
      return wake == Wake::kInterrupted ? StartEnd::kInterrupted : StartEnd::kTimedOut;
    }
  }
}

// Asks the server to cancel the statement running on `conn`; true when the
// request was delivered within `limit`. PQcancel blocks until the server
// takes the request, so it runs on a helper thread, which is left to itself
// when the server does not answer in time.
bool send_cancel(PGconn* conn, std::chrono::milliseconds limit) {
  struct Request {
    PGcancel* cancel = nullptr;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool delivered = false;
    Request() = default;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request() { PQfreeCancel(cancel); }
  };
  auto request = std::make_shared<Request>();
  request->cancel = PQgetCancel(conn);
  if (request->cancel == nullptr) return false;
  try {
    std::thread([request] {
      shield_thread_from_interrupts();
      char why[256];
      bool delivered = PQcancel(request->cancel, why, sizeof why) == 1;
      std::lock_guard<std::mutex> lock(request->mutex);
      request->done = true;
      request->delivered = delivered;
      request->finished.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock<std::mutex> lock(request->mutex);
  request->finished.wait_for(lock, limit, [&request] { return request->done; });
  return request->done && request->delivered;
}

}  // namespace

Result<std::chrono::milliseconds> connect_limit(const std::string& value, std::chrono::milliseconds fallback) {
  const std::string trimmed = text::trim_space(value);
  if (trimmed.empty()) return fallback;
  std::int64_t seconds = 0;
  if (!text::parse_int(trimmed, &seconds)) {
    return fail(
        fmt::format("invalid integer value \"{}\" for connection option \"connect_timeout\"", text::printable(value)));
  }
  if (seconds <= 0) return fallback;
  return std::chrono::milliseconds(std::chrono::seconds(std::min<std::int64_t>(seconds, INT_MAX)));
}

Result<PgConnection> PgConnection::open(const ConnectParams& params) {
  if (interrupt_received()) return Error(kInterrupted);
  auto limit = effective_connect_limit(params.default_connect_limit);
  if (!limit) return limit.error();
  const Deadline deadline = Clock::now() + *limit;

  PGconn* raw = nullptr;
  switch (start_connect(params, deadline, &raw)) {
    case StartEnd::kInterrupted:
      return Error(kInterrupted);
    case StartEnd::kTimedOut:
      return connect_timed_out(params.host, params.port, *limit);
    case StartEnd::kStarted:
      break;
  }
  if (raw == nullptr) return fail("out of memory while connecting to the database");
  PgConnection conn(raw);

  // Before the first poll libpq wants to write (the connection is being made).
  PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
  while (polled != PGRES_POLLING_OK) {
    if (polled == PGRES_POLLING_FAILED || PQstatus(raw) == CONNECTION_BAD) return client_error(raw);
    const int socket = PQsocket(raw);
    if (socket >= 0) {
      const SocketReady ready = polled == PGRES_POLLING_READING ? SocketReady::kRead : SocketReady::kWrite;
      const Wake wake = wait_socket(socket, ready, deadline);
      if (wake == Wake::kInterrupted) return Error(kInterrupted);
      if (wake == Wake::kTimeout) {
        const char* host = PQhost(raw);
        const char* port = PQport(raw);
        return connect_timed_out(host != nullptr && *host != '\0' ? host : params.host,
                                 port != nullptr && *port != '\0' ? port : params.port, *limit);
      }
    }
    polled = PQconnectPoll(raw);
  }
  // Statements are sent and awaited without blocking (see run).
  if (PQsetnonblocking(raw, 1) != 0) return client_error(raw);
  // Server notices ("schema ... already exists, skipping") are not the
  // user's business; libpq would print them on standard error.
  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  return conn;
}

Error PgConnection::stopped() {
  m_conn.reset();
  return Error(kInterrupted);
}

template <class Send>
Result<PgConnection::ResultPtr> PgConnection::run(Send send) {
  if (!m_conn || interrupt_received()) return stopped();
  PGconn* c = m_conn.get();
  if (send(c) != 1) return client_error(c);
  // The whole command goes out; the server may answer meanwhile.
  for (;;) {
    const int flushed = PQflush(c);
    if (flushed == 0) break;
    if (flushed < 0) return client_error(c);
    if (wait_socket(PQsocket(c), SocketReady::kReadOrWrite, Deadline::max()) == Wake::kInterrupted) {
      return stop_after_interrupt();
    }
    if (PQconsumeInput(c) == 0) return client_error(c);
  }
  return await_answer();
}

Result<PgConnection::ResultPtr> PgConnection::await_answer() {
  PGconn* c = m_conn.get();
  ResultPtr answer;
  std::optional<Error> refused;
  for (;;) {
    while (PQisBusy(c) == 0) {
      ResultPtr r(PQgetResult(c));
      if (!r) {
        if (refused) return *refused;
        if (!answer) return client_error(c);
        return answer;
      }
      const ExecStatusType st = PQresultStatus(r.get());
      if (st == PGRES_COPY_IN) {
        // The file holds no data stream for it: the server fails the COPY
        // (and with it the transaction) with this text.
        if (PQputCopyEnd(c, "COPY FROM STDIN is not supported in a migration file") < 0) return client_error(c);
        continue;
      }
      if (st == PGRES_COPY_OUT) {
        refused = Error("COPY TO STDOUT is not supported in a migration file");
        char* row = nullptr;
        int n = 0;
        while ((n = PQgetCopyData(c, &row, 1)) > 0) PQfreemem(row);
        if (n == -2) return client_error(c);
        // -1: the copy ended and the command's end follows; 0: more rows to
        // come, waited for below.
        if (n == -1) continue;
        break;
      }
      if (st == PGRES_COPY_BOTH) return fail("COPY BOTH is not supported in a migration file");
      keep(answer, std::move(r));
    }
    // PQputCopyEnd may leave data to send in non-blocking mode.
    const int unsent = PQflush(c);
    if (unsent < 0) return client_error(c);
    const SocketReady ready = unsent > 0 ? SocketReady::kReadOrWrite : SocketReady::kRead;
    if (wait_socket(PQsocket(c), ready, Deadline::max()) == Wake::kInterrupted) return stop_after_interrupt();
    if (PQconsumeInput(c) == 0) return client_error(c);
  }
}

Result<PgConnection::ResultPtr> PgConnection::stop_after_interrupt() {
  PGconn* c = m_conn.get();
  const Deadline stop_by = Clock::now() + kStopLimit;
  if (send_cancel(c, kCancelLimit)) {
    // The server ends the statement with an error, unless it had finished.
    ResultPtr answer;
    bool complete = false;
    while (!complete && PQconsumeInput(c) != 0) {
      while (PQisBusy(c) == 0) {
        ResultPtr r(PQgetResult(c));
        if (!r) {
          complete = true;
          break;
        }
        if (copying(r.get())) return stopped();
        keep(answer, std::move(r));
      }
      if (!complete && wait_socket_through_interrupts(PQsocket(c), SocketReady::kRead, stop_by) == Wake::kTimeout) {
        break;
      }
    }
    if (complete && answer) {
      // Done before the cancel came: the answer stands, the connection stays
      // (every later call stops at once).
      if (succeeded(answer.get())) return answer;
      Error cancelled = Error(kInterrupted).wrap(result_error(answer.get(), c).message());
      m_conn.reset();
      return cancelled;
    }
  }
  // No answer in time: closing the connection is what is left. The server
  // rolls the open transaction back (and frees the session's locks) once it
  // notices.
  return stopped();
}

Status PgConnection::exec(const std::string& sql) {
  auto r = run([&sql](PGconn* c) { return PQsendQuery(c, sql.c_str()); });
  if (!r) return r.error();
  if (succeeded(r->get())) return {};
  return result_error(r->get(), m_conn.get());
}

Result<Rows> PgConnection::query(const std::string& sql, const std::vector<std::string>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p.c_str());
  auto r = run([&](PGconn* c) {
    return PQsendQueryParams(c, sql.c_str(), static_cast<int>(params.size()), nullptr,
                             values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
  });
  if (!r) return r.error();
  const PGresult* res = r->get();
  ExecStatusType st = PQresultStatus(res);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return result_error(res, m_conn.get());
  Rows out;
  int n = PQntuples(res);
  int cols = PQnfields(res);
  out.rows.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::vector<std::string> row;
    row.reserve(static_cast<size_t>(cols));
    for (int j = 0; j < cols; ++j) row.emplace_back(PQgetvalue(res, i, j), PQgetlength(res, i, j));
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace tandaru::migrate
