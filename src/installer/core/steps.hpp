#pragma once
// A named step and the runner that numbers, skips, times and wraps it; the
// full install and the maintenance modes are lists of such steps.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "installer/core/step_ops.hpp"

namespace tandaru::installer {

struct Session;

struct Step {
  std::string name;
  std::chrono::nanoseconds estimate{0};  // 0: no estimate shown, no "done in" line
  std::function<Result<bool>()> check;   // empty: none; true skips the step
  std::function<Status()> run;
};

// A step of `s` that runs `run` (and `check`, when set) on the session.
Step make_step(Session& s, std::string name, std::chrono::seconds estimate, const CheckOp& check, const RunOp& run);

// Runs one step numbered `number` of `total` in its phase.
Status run_step(Session& s, int number, int total, const Step& step);

// "15 sec", "1 min 30 sec", "10 min" (rounded to whole seconds).
std::string fmt_duration(std::chrono::nanoseconds d);

}  // namespace tandaru::installer
