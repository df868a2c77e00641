#pragma once
// Factories of the command tree's branches, one per file, and the root that
// assembles them.
#include <memory>
#include <string>
#include <vector>

#include "base/settings.hpp"
#include "cli/build_info.hpp"
#include "cli/command.hpp"
#include "installer/core/options.hpp"

namespace tandaru::cli {

std::unique_ptr<Command> make_addon_command();
std::unique_ptr<Command> make_auth_command();
std::unique_ptr<Command> make_login_command();
std::unique_ptr<Command> make_build_tandaru_command();
// The installer's options on `cmd`, in table order with their defaults, and
// their values after parsing.
void register_installer_options(Command& cmd);
installer::Options read_installer_options(const Command& cmd);
// The help texts name the template repository of the `deployment_repo` setting.
std::unique_ptr<Command> make_deployment_command(const Settings& settings);
std::unique_ptr<Command> make_migrate_command();
std::unique_ptr<Command> make_profile_command();
std::unique_ptr<Command> make_update_command(const BuildInfo& build);
// `completion` (bash, zsh, fish, powershell) and the hidden `__complete`
// helper the scripts call; both need the finished tree.
void add_completion_commands(Command& root);
// `help [command]`.
void add_help_command(Command& root);

// `settings` supplies values shown in help texts (the environment and the
// defaults file; the config file is read only before a handler runs).
std::unique_ptr<Command> make_root_command(const BuildInfo& build, const Settings& settings = {});

// Runs the tool: parses argv (without the program name), reads the config
// file, runs the handler. Returns the process exit status.
int run(AppContext& ctx, const BuildInfo& build, const std::vector<std::string>& argv);

}  // namespace tandaru::cli
