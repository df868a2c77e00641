#include "cli/commands.hpp"

namespace tandaru::cli {

void add_completion_commands(Command& /*root*/) {}

}  // namespace tandaru::cli
