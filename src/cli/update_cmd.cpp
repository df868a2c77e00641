#include "cli/commands.hpp"

namespace tandaru::cli {

std::unique_ptr<Command> make_update_command(const BuildInfo& /*build*/) {
  auto update = std::make_unique<Command>(
      "update", "Update Tandaru CLI to the latest version",
      "Update Tandaru CLI binary to the latest available version.\n"
      "The running binary is replaced in place with the published build, verified\n"
      "against checksums.txt.\n"
      "\n"
      "Examples:\n"
      "  tandaru update         # Check and update to latest version\n"
      "  tandaru update --force # Re-download even if already latest");
  update->add_bool_flag("force", "Force update even if already latest version", FlagScope::kLocal, 'f');
  update->handler = not_available;
  return update;
}

}  // namespace tandaru::cli
