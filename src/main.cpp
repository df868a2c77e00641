/*
 * Passes the build facts and arguments on and returns the exit code.
 */
#include "cli/build_info.hpp"
#include "cli/entry.hpp"

int main(int argc, char** argv) { return tandaru::cli::main_entry(tandaru::cli::kBuildInfo, argc, argv); }
