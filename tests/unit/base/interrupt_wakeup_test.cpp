#include "base/interrupt_wakeup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tandaru {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A connected pair of sockets: nothing arrives on one until the other writes.
struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
};

// Sends `sig` to the process after `delay`, from another thread, as a
// terminal or a service manager would.
std::thread signal_later(int sig, milliseconds delay) {
  return std::thread([sig, delay] {
    std::this_thread::sleep_for(delay);
    ::kill(::getpid(), sig);
  });
}

TEST(InterruptWakeup, SocketReadinessAndDeadlineEndTheWait) {
  SocketPair pair;
  auto start = Clock::now();
  EXPECT_EQ(wait_socket(pair.fds[0], SocketReady::kRead, start + milliseconds(150)), Wake::kTimeout);
  EXPECT_GE(Clock::now() - start, milliseconds(150));
  EXPECT_EQ(wait_socket(pair.fds[0], SocketReady::kWrite, Deadline::max()), Wake::kReady);
  ASSERT_EQ(::write(pair.fds[1], "x", 1), 1);
  EXPECT_EQ(wait_socket(pair.fds[0], SocketReady::kRead, Deadline::max()), Wake::kReady);
  EXPECT_EQ(wait_socket(pair.fds[0], SocketReady::kReadOrWrite, Deadline::max()), Wake::kReady);
  EXPECT_EQ(wait_interrupt(Clock::now() + milliseconds(20)), Wake::kTimeout);
}

TEST(InterruptWakeup, EitherSignalWakesAWaitAtOnceAndIsKept) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    SocketPair pair;
    InterruptScope scope;
    EXPECT_FALSE(interrupt_received());
    auto sender = signal_later(sig, milliseconds(100));
    auto start = Clock::now();
    // A silent socket and no deadline: only the interrupt ends this wait.
    EXPECT_EQ(wait_socket(pair.fds[0], SocketReady::kRead, Deadline::max()), Wake::kInterrupted);
    sender.join();
    EXPECT_LT(Clock::now() - start, milliseconds(1000));
    EXPECT_TRUE(interrupt_received());
    // Kept: every later wait ends at once, but the orderly stop can still
    // wait for the server.
    EXPECT_EQ(wait_interrupt(Deadline::max()), Wake::kInterrupted);
    EXPECT_EQ(wait_socket(pair.fds[0], SocketReady::kRead, Deadline::max()), Wake::kInterrupted);
    EXPECT_EQ(wait_socket_through_interrupts(pair.fds[0], SocketReady::kRead, Clock::now() + milliseconds(50)),
              Wake::kTimeout);
    ASSERT_EQ(::write(pair.fds[1], "x", 1), 1);
    EXPECT_EQ(wait_socket_through_interrupts(pair.fds[0], SocketReady::kRead, Deadline::max()), Wake::kReady);
  }
  // A new scope starts without the old interrupt.
  InterruptScope fresh;
  EXPECT_FALSE(interrupt_received());
  EXPECT_EQ(wait_interrupt(Clock::now() + milliseconds(20)), Wake::kTimeout);
}

extern "C" void count_signal(int) {}

TEST(InterruptWakeup, TheEarlierHandlingComesBackWithTheScopesEnd) {
  struct sigaction mine {};
  mine.sa_handler = count_signal;
  sigemptyset(&mine.sa_mask);
  struct sigaction before_int {};
  struct sigaction before_term {};
  ASSERT_EQ(::sigaction(SIGINT, &mine, &before_int), 0);
  ASSERT_EQ(::sigaction(SIGTERM, &mine, &before_term), 0);
  {
    InterruptScope scope;
    struct sigaction during {};
    ::sigaction(SIGINT, nullptr, &during);
    EXPECT_NE(during.sa_handler, count_signal);
  }
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction after {};
    ::sigaction(sig, nullptr, &after);
    EXPECT_EQ(after.sa_handler, count_signal) << sig;
  }
  ::sigaction(SIGINT, &before_int, nullptr);
  ::sigaction(SIGTERM, &before_term, nullptr);
}

}  // namespace
}  // namespace tandaru
