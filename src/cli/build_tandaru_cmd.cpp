/*
 * Provides the build-tandaru command, which turns the installer's option table into command-line
 * flags and, when run, reads them back into an Options value for installer::execute. Both
 * directions walk the same option_specs() table, so an option added there appears here without
 * further code.
 */
#include "cli/commands.hpp"
#include "installer/core/options.hpp"
#include "installer/core/terminal.hpp"
#include "installer/installer.hpp"
#include "installer/modes/step_table.hpp"

namespace tandaru::cli {

// A spec with a text member pointer becomes a string flag that shows the Options default; the
// others become bool flags, which start as false whatever Options says.
void register_installer_options(Command& cmd) {
  const installer::Options defaults;
  for (const auto& spec : installer::option_specs()) {
    if (spec.text != nullptr) {
      cmd.add_string_flag(spec.name, spec.help, defaults.*spec.text);
    } else {
      cmd.add_bool_flag(spec.name, spec.help);
    }
  }
}

installer::Options read_installer_options(const Command& cmd) {
  installer::Options o;
  for (const auto& spec : installer::option_specs()) {
    const Flag* f = cmd.find_flag(spec.name);
    // An option without a flag keeps the default from Options.
    if (f == nullptr) continue;
    if (spec.text != nullptr) {
      o.*spec.text = f->value;
    } else {
      o.*spec.flag = f->value == "true";
    }
  }
  return o;
}

std::unique_ptr<Command> make_build_tandaru_command() {
  const std::string short_help = "Build and run Tandaru locally (download, docker compose, keycloak setup)";
  auto cmd = std::make_unique<Command>("build-tandaru", short_help, short_help + "\n\n" + installer::secret_env_help());
  register_installer_options(*cmd);
  cmd->handler = [](Invocation& inv) {
    auto terminal = installer::Terminal::from_context(inv.ctx);
    installer::Session session(inv.ctx, *terminal, installer::default_step_ops());
    session.options = read_installer_options(inv.command);
    // Follows the reading of the flags, because it works on the filled options; the callback tells
    // it which ones the user gave explicitly.
    installer::apply_secret_env(session.options, inv.ctx.env,
                                [&inv](const std::string& name) { return inv.changed(name); });
    return installer::execute(session, inv.changed("dir"));
  };
  return cmd;
}

}  // namespace tandaru::cli
