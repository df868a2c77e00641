#include "cli/commands.hpp"

namespace tandaru::cli {

std::unique_ptr<Command> make_build_tandaru_command() {
  auto cmd = std::make_unique<Command>("build-tandaru",
                                       "Build and run Tandaru locally (download, docker compose, keycloak setup)");
  cmd->handler = not_available;
  return cmd;
}

}  // namespace tandaru::cli
