/*
 * Copies the arguments after argv[0] and turns the real user id into decimal text.
 */
#include <unistd.h>

#include "base/platform.hpp"

namespace tandaru {

std::vector<std::string> program_arguments(int argc, char** argv) {
  if (argc < 1) return {};
  return {argv + 1, argv + argc};
}

std::string current_user_id() { return std::to_string(::getuid()); }

}  // namespace tandaru
