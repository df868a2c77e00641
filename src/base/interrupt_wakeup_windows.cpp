// Interrupts as a wake-up on Windows: a console control handler sets a flag
// and an event; the waits below watch both. Ctrl+C, Ctrl+Break and the
// close, log-off and shut-down events count, as SIGINT and SIGTERM do on
// POSIX systems. For the last three the system ends the process once the
// handler returns, so the handler holds on until the scope ends (the
// command has stopped in order) or a few seconds have passed.
#include <windows.h>
#include <winsock2.h>

#include <algorithm>
#include <atomic>

#include "base/interrupt_wakeup.hpp"

namespace tandaru {

namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_scope_alive{false};
// Manual-reset events, made once and kept for the life of the process.
HANDLE interrupt_event() {
  static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}
HANDLE scope_ended_event() {
  static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_interrupted.store(true);
      ::SetEvent(interrupt_event());
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_interrupted.store(true);
      ::SetEvent(interrupt_event());
      // The process ends when this returns: give the command its orderly stop.
      if (g_scope_alive.load()) ::WaitForSingleObject(scope_ended_event(), 4500);
      return TRUE;
    default:
      return FALSE;
  }
}

DWORD millis_until(Deadline deadline) {
  if (deadline == Deadline::max()) return INFINITE;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
}

Wake wait_socket_impl(int socket, SocketReady ready, Deadline deadline, bool interruptible) {
  // Winsock cannot wait on a socket and an event at once without changing
  // the socket's mode, so the wait goes in short slices.
  constexpr DWORD kSlice = 50;
  const SHORT events = ready == SocketReady::kRead    ? POLLRDNORM
                       : ready == SocketReady::kWrite ? POLLWRNORM
                                                      : static_cast<SHORT>(POLLRDNORM | POLLWRNORM);
  for (;;) {
    if (interruptible && g_interrupted.load()) return Wake::kInterrupted;
    DWORD left = millis_until(deadline);
    WSAPOLLFD p{static_cast<SOCKET>(socket), events, 0};
    int n = ::WSAPoll(&p, 1, static_cast<INT>(std::min(left, kSlice)));
    if (n > 0 || n < 0) return Wake::kReady;  // an error counts as ready: the next call reports it
    if (left != INFINITE && left <= kSlice) {
      if (interruptible && g_interrupted.load()) return Wake::kInterrupted;
      return Wake::kTimeout;
    }
  }
}

}  // namespace

InterruptScope::InterruptScope() {
  g_interrupted.store(false);
  ::ResetEvent(interrupt_event());
  ::ResetEvent(scope_ended_event());
  g_scope_alive.store(true);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

InterruptScope::~InterruptScope() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  g_scope_alive.store(false);
  ::SetEvent(scope_ended_event());
}

bool interrupt_received() { return g_interrupted.load(); }

Wake wait_socket(int socket, SocketReady ready, Deadline deadline) {
  return wait_socket_impl(socket, ready, deadline, true);
}

Wake wait_socket_through_interrupts(int socket, SocketReady ready, Deadline deadline) {
  return wait_socket_impl(socket, ready, deadline, false);
}

Wake wait_interrupt(Deadline deadline) {
  if (g_interrupted.load()) return Wake::kInterrupted;
  DWORD rc = ::WaitForSingleObject(interrupt_event(), millis_until(deadline));
  return rc == WAIT_OBJECT_0 ? Wake::kInterrupted : Wake::kTimeout;
}

void shield_thread_from_interrupts() {}

}  // namespace tandaru
