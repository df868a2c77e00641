#pragma once
// Ctrl+C and termination requests as a wake-up for code that waits on a
// socket. While an InterruptScope lives, an interrupt (SIGINT or SIGTERM; on
// Windows the console's Ctrl+C, Ctrl+Break and close events) does not end
// the process: it is remembered and wakes every wait below at once, so the
// waiting code can stop in order (cancel a statement, close a connection)
// and the command ends itself. The handler does nothing else (no
// allocation, no library call, no lazily loaded function), so it is safe
// whatever the program was doing when the interrupt came.
//
// One scope lives at a time. The interface names no system type, so each
// platform keeps it: interrupt_wakeup_posix.cpp uses a self-pipe written by
// the signal handler; a Windows build sets an event from its console handler.
#include <chrono>

namespace tandaru {

using Deadline = std::chrono::steady_clock::time_point;

class InterruptScope {
 public:
  // Catches interrupts from now on; one that came under an earlier scope is
  // forgotten.
  InterruptScope();
  // Puts the earlier handling back.
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};

// True once an interrupt came while the current (or last) scope was alive.
bool interrupt_received();

enum class SocketReady { kRead, kWrite, kReadOrWrite };
enum class Wake { kReady, kInterrupted, kTimeout };

// Waits until `socket` is ready as asked (an error or hang-up counts as
// ready: the next call on it reports the failure), an interrupt comes (kept
// from earlier too: then it returns at once), or `deadline` passes
// (Deadline::max() waits without limit). Without a scope only readiness and
// the deadline end the wait. `socket` is the descriptor as the database
// client hands it out.
Wake wait_socket(int socket, SocketReady ready, Deadline deadline);
// The same, but interrupts do not end the wait: the orderly stop after an
// interrupt waits for the server's last answers this way.
Wake wait_socket_through_interrupts(int socket, SocketReady ready, Deadline deadline);
// Waits until an interrupt comes (or came) or `deadline` passes.
Wake wait_interrupt(Deadline deadline);

// For a helper thread: interrupts are never delivered to it, so they reach
// the thread that waits for them and no blocking call of the helper is cut
// short. Nothing to do where interrupts do not arrive as signals.
void shield_thread_from_interrupts();

}  // namespace tandaru
