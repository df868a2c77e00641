#pragma once
// Everything a command needs from the outside world, built once in main and
// passed down: no singletons. Tests build their own.
#include <iostream>
#include <memory>

#include "base/env.hpp"
#include "base/process.hpp"
#include "base/settings.hpp"

namespace tandaru {

struct AppContext {
  Env env;
  Settings settings;
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
  std::istream* in = &std::cin;
  // Decided once at start: NO_COLOR empty or unset and standard output a terminal.
  bool color = false;
  // True when standard input is a terminal.
  bool stdin_is_terminal = false;
  // Decided once at start: long transfers show a live line on standard
  // error (base/progress.hpp).
  bool progress = false;
  std::shared_ptr<ProcessRunner> runner;
};

}  // namespace tandaru
