#include "installer/core/interrupt.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "installer/core/session.hpp"

namespace tandaru::installer {

namespace {
std::atomic<bool> g_watcher_started{false};
std::atomic<bool> g_interrupted{false};
}  // namespace

bool interrupt_received() {
  if (g_interrupted.load()) return true;
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1;
}

void start_signal_watcher(Session& s) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (g_watcher_started.exchange(true)) return;
  // The thread owns a share of the goodbye state, so it never touches a
  // Session that has ended.
  std::shared_ptr<Goodbye> goodbye = s.goodbye;
  std::thread([goodbye, set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    g_interrupted.store(true);
    goodbye->restore_console();
    goodbye->say();
    ::_exit(0);
  }).detach();
}

}  // namespace tandaru::installer
