/*
 * Formats transfer sizes, rates and times, and keeps one terminal line up to date with them. An
 * update passes the repeat and time limits before its text is built and drawn over the old one;
 * finishing erases the line. The limits and the rate rest on the times and byte count remembered
 * between updates.
 */
#include "base/progress.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tandaru {

namespace {

constexpr const char* kClearLine = "\r\033[2K";
constexpr uint64_t kFirstDrawBytes = uint64_t{1} << 20;

// 75 gives "1:15" and 3725 gives "1:02:05".
std::string duration_text(uint64_t seconds) {
  if (seconds >= 3600) return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

}  // namespace

std::string byte_size_text(uint64_t bytes) {
  constexpr double kKiB = 1024.0;
  constexpr double kMiB = kKiB * 1024.0;
  constexpr double kGiB = kMiB * 1024.0;
  auto b = static_cast<double>(bytes);
  if (b >= kGiB) return fmt::format("{:.2f} GB", b / kGiB);
  if (b >= kMiB) return fmt::format("{:.1f} MB", b / kMiB);
  if (b >= kKiB) return fmt::format("{:.1f} KB", b / kKiB);
  return fmt::format("{} B", bytes);
}

bool detect_progress(const Env& env, bool stderr_is_terminal) {
  return stderr_is_terminal && env.get("NO_COLOR").empty() && env.get("TERM") != "dumb";
}

std::string format_progress(const std::string& label, uint64_t done, uint64_t total, double bytes_per_second) {
  std::string line = "  " + label + "  " + byte_size_text(done);
  if (total > 0) {
    line += " / " + byte_size_text(total);
    // Capped so that a count beyond the total shows 100%. The division rounds down: 999 of 1000 is
    // 99%.
    uint64_t shown = done > total ? total : done;
    line += fmt::format("  {}%", shown * 100 / total);
  }
  if (bytes_per_second > 0) {
    line += "  " + byte_size_text(static_cast<uint64_t>(bytes_per_second)) + "/s";
    if (total > done) {
      auto left = static_cast<uint64_t>(std::llround(static_cast<double>(total - done) / bytes_per_second));
      line += "  " + duration_text(left) + " left";
    }
  }
  return line;
}

ProgressLine::ProgressLine(std::ostream& out, bool enabled, std::string label)
    : m_out(out), m_enabled(enabled), m_label(std::move(label)) {}

ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::update(uint64_t done, uint64_t total) {
  if (!m_enabled) return;
  const auto now = Clock::now();
  // The clock starts at the first update, so time spent before the transfer does not lower the
  // rate.
  if (!m_started) {
    m_started = true;
    m_start = now;
  }
  // Without the m_drawn test, a first call with 0 bytes would pass for a repeat.
  if (done == m_last_done && m_drawn) return;
  // The last piece skips the 100 ms limit, but not the first-draw test below.
  const bool last = total > 0 && done >= total;
  if (m_drawn && !last && now - m_last_draw < std::chrono::milliseconds(100)) return;
  // A short transfer finishes before it is worth a line.
  if (!m_drawn && m_last_done == 0 && done < kFirstDrawBytes && now - m_start < std::chrono::milliseconds(500)) {
    return;
  }
  const double elapsed = std::chrono::duration<double>(now - m_start).count();
  // Too little time gives a wild rate; 0 makes format_progress leave out rate and time left.
  const double rate = elapsed > 0.05 ? static_cast<double>(done) / elapsed : 0.0;
  m_out << kClearLine << format_progress(m_label, done, total, rate) << std::flush;
  m_drawn = true;
  m_last_draw = now;
  m_last_done = done;
}

void ProgressLine::finish() {
  // Makes a second call harmless, such as the destructor's after an explicit finish. The start
  // time is kept, so a later line still averages from the first update.
  if (!m_drawn) return;
  m_out << kClearLine << std::flush;
  m_drawn = false;
  m_last_done = 0;
}

std::function<void(uint64_t, uint64_t)> ProgressLine::callback() {
  // Holds a plain pointer to this object, which must outlive the callback.
  return [this](uint64_t done, uint64_t total) { update(done, total); };
}

}  // namespace tandaru
