#pragma once
#include "cli/build_info.hpp"

namespace tandaru::cli {

// Builds the application context from the process and runs the command line
// of the executable described by `build`.
int main_entry(const BuildInfo& build, int argc, char** argv);

}  // namespace tandaru::cli
