/*
 * Binds operations to a session and runs them one at a time: an optional check can skip a step,
 * and an error from the check or the run comes back with the step's number and name added.
 */
#include "installer/core/steps.hpp"

#include <fmt/format.h>

#include "installer/core/session.hpp"

namespace tandaru::installer {

using std::chrono::seconds;
namespace ansi = term::ansi;

Step make_step(Session& s, std::string name, seconds estimate, const CheckOp& check, const RunOp& run) {
  Step step;
  step.name = std::move(name);
  step.estimate = estimate;
  // The lambdas keep the session by reference but copy the operation. The session must outlive the
  // step, and replacing an entry in the table later does not change a step already made.
  if (check) step.check = [&s, check] { return check(s); };
  step.run = [&s, run] { return run(s); };
  return step;
}

std::string fmt_duration(std::chrono::nanoseconds d) {
  const long long ns = d.count();
  const long long half = 500'000'000;
  // Rounding to the nearest second comes before the split into minutes, so 59.5 s becomes 60 and
  // prints as "1 min", not "60 sec".
  long long secs = ns >= 0 ? (ns + half) / 1'000'000'000 : -((-ns + half) / 1'000'000'000);
  if (secs < 60) return fmt::format("{} sec", secs);
  long long m = secs / 60;
  long long rest = secs % 60;
  if (rest != 0) return fmt::format("{} min {} sec", m, rest);
  return fmt::format("{} min", m);
}

Status run_step(Session& s, int number, int total, const Step& step) {
  Terminal& t = s.term;
  std::string line = t.paint(ansi::kBlue, fmt::format("[{}/{}]", number, total)) + " " + step.name;
  if (step.estimate.count() > 0) line += t.paint(ansi::kCyan, fmt::format(" (est. ~{})", fmt_duration(step.estimate)));
  if (step.check) {
    auto done = step.check();
    if (!done) return done.error().context(fmt::format("step {} ({}) check failed", number, step.name));
    if (*done) {
      t.write(line + t.paint(ansi::kGreen, " - SKIP (already done)") + "\n");
      return {};
    }
  }
  t.write(line + "\n");
  // The clock starts after the check, so the time shown covers the run alone.
  auto started = s.seams.now();
  Status st = step.run();
  if (!st) {
    return st.error().wrap(
        fmt::format("step {} ({}) failed: {}\nThis command is idempotent \u2014 run it again once the "
                    "problem is fixed",
                    number, step.name, st.error().message()));
  }
  if (step.estimate.count() > 0) {
    t.write(t.paint(ansi::kGreen, fmt::format("    done in {}", fmt_duration(s.seams.now() - started))) + "\n");
  }
  return {};
}

}  // namespace tandaru::installer
