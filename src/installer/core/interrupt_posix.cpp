#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "installer/core/interrupt.hpp"
#include "installer/core/session.hpp"

namespace tandaru::installer {

namespace {

std::atomic<bool> g_watcher_started{false};
std::atomic<bool> g_interrupted{false};
// SIGTERM or SIGHUP taken by the watcher, which is ending the process by it.
std::atomic<bool> g_ending{false};

// Ctrl+C, and the two signals that end a run from outside: a plain `kill`
// and the terminal going away.
sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

bool pending(int sig) {
  sigset_t set;
  sigemptyset(&set);
  return sigpending(&set) == 0 && sigismember(&set, sig) == 1;
}

// Ends the process by `sig` as it would have ended without the watcher:
// default action, unblocked on this thread, raised again.
[[noreturn]] void end_by_signal(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  (void)::raise(sig);  // thread-directed: stays pending until the unblock below
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::_exit(128 + sig);  // not reached: the default action of these signals ends the process
}

}  // namespace

bool interrupt_received() { return g_interrupted.load() || pending(SIGINT); }

void await_ending_signal() {
  if (!g_watcher_started.load()) return;
  if (!g_ending.load() && !pending(SIGTERM) && !pending(SIGHUP)) return;
  // The watcher has the signal or takes it from the queue at once.
  for (;;) ::pause();
}

void start_signal_watcher(Session& s) {
  const sigset_t set = watched_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (g_watcher_started.exchange(true)) return;
  // The thread owns a share of what it prints, so it never touches a
  // Session that has ended.
  std::shared_ptr<Goodbye> goodbye = s.goodbye;
  std::shared_ptr<PlatformOwner> owner = s.platform_owner;
  std::thread([goodbye, owner, set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    if (sig == SIGINT) {
      g_interrupted.store(true);
      goodbye->restore_console();
      owner->print_if_unshown();
      goodbye->say();
      ::_exit(0);
    }
    g_ending.store(true);
    goodbye->restore_console();
    owner->print_if_unshown();
    end_by_signal(sig);
  }).detach();
}

}  // namespace tandaru::installer
