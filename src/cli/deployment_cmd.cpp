#include "cli/commands.hpp"

namespace tandaru::cli {

std::unique_ptr<Command> make_deployment_command() {
  auto group = std::make_unique<Command>(
      "deployment", "Manage deployment operations",
      "Manage deployment operations including initialization and building docker images.");
  auto init = std::make_unique<Command>("init", "Initialize deployment configuration");
  init->handler = not_available;
  group->add(std::move(init));
  auto build = std::make_unique<Command>("build <config.json>", "Build and push docker images");
  build->args = ArgsRule::exactly(1);
  build->handler = not_available;
  group->add(std::move(build));
  return group;
}

}  // namespace tandaru::cli
