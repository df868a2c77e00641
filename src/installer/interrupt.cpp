#include "installer/interrupt.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "installer/session.hpp"

namespace tandaru::installer {

namespace {
std::atomic<bool> g_watcher_started{false};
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
    goodbye->restore_console();
    goodbye->say();
    ::_exit(0);
  }).detach();
}

}  // namespace tandaru::installer
