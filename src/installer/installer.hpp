#pragma once
// The single entry of `build-tandaru`: refuses combined maintenance options,
// picks the mode (one of four maintenance modes, else the full install),
// runs it and turns its outcome into the exit status.
#include "installer/core/session.hpp"

namespace tandaru::installer {

// Names of the maintenance options that are set, in their fixed order.
std::vector<std::string> maintenance_options_set(const Options& o);

// Runs the installer; returns the process exit status: 0 on success or when
// the user stopped (after the goodbye line), 1 after printing the error.
int execute(Session& s, bool dir_given);

}  // namespace tandaru::installer
