#include "cli/commands.hpp"
#include "installer/installer.hpp"
#include "installer/options.hpp"

namespace tandaru::cli {

std::unique_ptr<Command> make_build_tandaru_command() {
  auto cmd = std::make_unique<Command>("build-tandaru",
                                       "Build and run Tandaru locally (download, docker compose, keycloak setup)");
  installer::register_flags(*cmd);
  cmd->handler = [](Invocation& inv) {
    auto terminal = term::Terminal::from_context(inv.ctx);
    installer::Session session(inv.ctx, *terminal);
    session.options = installer::read_flags(inv.command);
    return installer::execute(session, inv.changed("dir"));
  };
  return cmd;
}

}  // namespace tandaru::cli
