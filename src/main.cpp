#include "cli/entry.hpp"

int main(int argc, char** argv) { return tandaru::cli::main_entry(argc, argv); }
