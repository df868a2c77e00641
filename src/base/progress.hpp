#pragma once
// One live line showing a long transfer on a terminal: bytes done and total,
// the percentage when the size is known, the rate and the time left. The
// line is redrawn in place with a carriage return and cleared when the
// transfer ends, so nothing of it stays in the output.
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "base/env.hpp"

namespace tandaru {

// Progress is shown when standard error is a terminal, NO_COLOR is unset or
// empty and TERM is not "dumb".
bool detect_progress(const Env& env, bool stderr_is_terminal);

// "512 B", "1.5 KB", "12.0 MB", "1.25 GB" (units of 1024).
std::string byte_size_text(uint64_t bytes);

// "  code.zip  12.0 MB / 60.0 MB  20%  4.0 MB/s  0:12 left" (the parts for an
// unknown total or rate left out).
std::string format_progress(const std::string& label, uint64_t done, uint64_t total, double bytes_per_second);

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  // Draws on `out` only when `enabled`; a disabled line writes nothing.
  ProgressLine(std::ostream& out, bool enabled, std::string label);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Bytes done so far and the total (0: unknown). The line appears once
  // 1 MiB is done or half a second has passed, then redraws at most ten
  // times a second, and always for the last piece.
  void update(uint64_t done, uint64_t total);
  // Clears the line; later updates draw it again.
  void finish();
  // update() as a callback for a transfer.
  std::function<void(uint64_t, uint64_t)> callback();

 private:
  std::ostream& m_out;
  bool m_enabled;
  std::string m_label;
  bool m_drawn = false;
  bool m_started = false;
  Clock::time_point m_start;
  Clock::time_point m_last_draw;
  uint64_t m_last_done = 0;
};

}  // namespace tandaru
