/*
 * Swaps two signal dispositions through sigaction; a second install before restore would overwrite
 * the saved handling with the first handler.
 */
#include "base/interrupt_handlers.hpp"

namespace tandaru {

void InterruptHandlers::install(void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &m_int);
  ::sigaction(SIGTERM, &sa, &m_term);
}

void InterruptHandlers::restore() const {
  ::sigaction(SIGINT, &m_int, nullptr);
  ::sigaction(SIGTERM, &m_term, nullptr);
}

}  // namespace tandaru
