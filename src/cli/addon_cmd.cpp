#include "cli/commands.hpp"

namespace tandaru::cli {

std::unique_ptr<Command> make_addon_command() {
  auto addon = std::make_unique<Command>(
      "addon", "Manage Tandaru addons with profile support",
      "Manage Tandaru addons including listing and publishing with support for multiple profiles.");
  addon->raw_args = true;
  addon->handler = not_available;
  return addon;
}

}  // namespace tandaru::cli
