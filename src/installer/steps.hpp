#pragma once
// The full install as a plan of named steps in two phases, and the runner
// that numbers, skips, times and wraps them. The setup phase asks the
// questions; its answers decide which install steps exist, so the install
// plan is built only after the setup phase.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "installer/step_ops.hpp"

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

std::vector<Step> setup_steps(Session& s);
std::vector<Step> install_steps(Session& s);

// Runs one step numbered `number` of `total` in its phase.
Status run_step(Session& s, int number, int total, const Step& step);

// The full install.
Status run_build_tandaru(Session& s);

// "15 sec", "1 min 30 sec", "10 min" (rounded to whole seconds).
std::string fmt_duration(std::chrono::nanoseconds d);

}  // namespace tandaru::installer
