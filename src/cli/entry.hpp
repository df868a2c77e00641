#pragma once

namespace tandaru::cli {

// Builds the application context from the process and runs the command line.
int main_entry(int argc, char** argv);

}  // namespace tandaru::cli
