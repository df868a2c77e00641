// Interrupts as a wake-up on POSIX systems: the handler of SIGINT and SIGTERM
// records the signal and writes one byte to a pipe whose reading end every
// wait polls beside its socket.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>

#include "base/interrupt_handlers.hpp"
#include "base/interrupt_wakeup.hpp"

namespace tandaru {

namespace {

// What the handler touches: lock-free, as a handler needs.
volatile std::sig_atomic_t g_signal = 0;
std::atomic<int> g_wake_write{-1};
std::atomic<int> g_wake_read{-1};
std::atomic<bool> g_scope_alive{false};
InterruptHandlers g_handlers;

static_assert(std::atomic<int>::is_always_lock_free);

// Without the pipe (it could not be made) a wait still notices the signal
// after at most this long.
constexpr int kFallbackSliceMs = 50;

extern "C" void on_interrupt(int sig) {
  const int saved = errno;
  g_signal = sig;
  if (int fd = g_wake_write.load(); fd >= 0) {
    const char byte = 1;
    // The pipe does not block; when it is full a byte is there already.
    ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

// Milliseconds until `deadline` for poll: rounded up, -1 without a limit.
int poll_timeout(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= Deadline::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

short poll_events(SocketReady ready) {
  switch (ready) {
    case SocketReady::kRead:
      return POLLIN;
    case SocketReady::kWrite:
      return POLLOUT;
    case SocketReady::kReadOrWrite:
      break;
  }
  return POLLIN | POLLOUT;
}

// The wait behind the three public ones; `socket` < 0 waits for no socket.
Wake wait_for(int socket, SocketReady ready, Deadline deadline, bool stop_on_interrupt) {
  for (;;) {
    if (stop_on_interrupt && g_signal != 0) return Wake::kInterrupted;
    int timeout = poll_timeout(deadline);
    pollfd fds[2] = {};
    nfds_t count = 0;
    if (socket >= 0) fds[count++] = pollfd{socket, poll_events(ready), 0};
    if (stop_on_interrupt && g_scope_alive.load()) {
      if (int fd = g_wake_read.load(); fd >= 0) {
        fds[count++] = pollfd{fd, POLLIN, 0};
      } else if (timeout < 0 || timeout > kFallbackSliceMs) {
        timeout = kFallbackSliceMs;
      }
    }
    int rc = ::poll(count > 0 ? fds : nullptr, count, timeout);
    if (stop_on_interrupt && g_signal != 0) return Wake::kInterrupted;
    if (rc < 0) {
      if (errno == EINTR) continue;
      // Nothing to wait with: let the caller's next call on the socket
      // report what is wrong.
      return Wake::kReady;
    }
    if (socket >= 0 && fds[0].revents != 0) return Wake::kReady;
    if (deadline != Deadline::max() && std::chrono::steady_clock::now() >= deadline) return Wake::kTimeout;
  }
}

}  // namespace

InterruptScope::InterruptScope() {
  g_signal = 0;
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_wake_read = fds[0];
    g_wake_write = fds[1];
  }
  g_scope_alive = true;
  // SA_RESTART: other blocking calls (writing the output, say) go on as if
  // nothing happened; poll is never restarted, so the waits still wake.
  g_handlers.install(on_interrupt, SA_RESTART);
}

InterruptScope::~InterruptScope() {
  g_handlers.restore();
  g_scope_alive = false;
  int write_end = g_wake_write.exchange(-1);
  int read_end = g_wake_read.exchange(-1);
  if (write_end >= 0) ::close(write_end);
  if (read_end >= 0) ::close(read_end);
}

bool interrupt_received() { return g_signal != 0; }

Wake wait_socket(int socket, SocketReady ready, Deadline deadline) {
  return wait_for(socket, ready, deadline, /*stop_on_interrupt=*/true);
}

Wake wait_socket_through_interrupts(int socket, SocketReady ready, Deadline deadline) {
  return wait_for(socket, ready, deadline, /*stop_on_interrupt=*/false);
}

Wake wait_interrupt(Deadline deadline) {
  return wait_for(-1, SocketReady::kRead, deadline, /*stop_on_interrupt=*/true);
}

void shield_thread_from_interrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace tandaru
