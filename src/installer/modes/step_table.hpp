#pragma once
// The step table: every operation of the steps and modes, wired to the module
// that implements it.
#include "installer/core/step_ops.hpp"

namespace tandaru::installer {

StepOps default_step_ops();

}  // namespace tandaru::installer
