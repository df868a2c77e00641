#pragma once
// One handler for both ways a user stops a run, SIGINT (Ctrl+C) and SIGTERM,
// with the handling they had before kept to be put back.
#include <signal.h>

namespace tandaru {

class InterruptHandlers {
 public:
  // Installs `handler` for SIGINT and SIGTERM with the sigaction `flags`
  // (SA_RESTART, say) and keeps the earlier handling.
  void install(void (*handler)(int), int flags = 0);
  // Puts the earlier handling back.
  void restore() const;
  // The earlier handling of `sig` (SIGINT or SIGTERM); usable in a handler.
  const struct sigaction& previous(int sig) const { return sig == SIGINT ? m_int : m_term; }

 private:
  struct sigaction m_int {};
  struct sigaction m_term {};
};

}  // namespace tandaru
