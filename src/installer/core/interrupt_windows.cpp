// The installer's interrupt on Windows: a console control handler, which the
// system runs on a thread of its own. Ctrl+C and Ctrl+Break are the
// interrupt (the goodbye line once, status 0 at once); closing the console,
// logging off and shutting down end the run without the goodbye line, as
// SIGHUP and SIGTERM do on POSIX systems.
#include <windows.h>

#include <atomic>
#include <memory>

#include "installer/core/interrupt.hpp"
#include "installer/core/session.hpp"

namespace tandaru::installer {

namespace {

std::atomic<bool> g_watcher_started{false};
std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_ending{false};
// What the handler prints; set once, before the handler is installed.
std::shared_ptr<Goodbye> g_goodbye;
std::shared_ptr<PlatformOwner> g_owner;

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // Once: a second Ctrl+C while the first is handled changes nothing.
      if (g_interrupted.exchange(true)) return TRUE;
      g_goodbye->restore_console();
      g_owner->print_if_unshown();
      g_goodbye->say();
      ::ExitProcess(0);
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_ending.store(true);
      g_goodbye->restore_console();
      g_owner->print_if_unshown();
      // The system's own handling ends the process.
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

bool interrupt_received() { return g_interrupted.load(); }

void await_ending_signal() {
  if (!g_watcher_started.load() || !g_ending.load()) return;
  // The handler's thread is ending the process.
  for (;;) ::Sleep(INFINITE);
}

void start_signal_watcher(Session& s) {
  if (g_watcher_started.exchange(true)) return;
  g_goodbye = s.goodbye;
  g_owner = s.platform_owner;
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace tandaru::installer
