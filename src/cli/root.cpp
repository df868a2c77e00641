/*
 * Assembles the complete command tree and runs it. run builds the root command, passes it to
 * execute with init_config as the step before the handler, and turns the result into the exit
 * status. init_config loads at most one config file into ctx.settings, which the handlers then
 * read. The tree is built before that, so a setting read during building does not yet come from
 * this file.
 */
#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/settings.hpp"
#include "cli/commands.hpp"

namespace tandaru::cli {

namespace {

constexpr const char* kRootLong =
    "Tandaru CLI adalah command line interface untuk mengelola addon dan integrasi CI/CD\n"
    "dengan platform Tandaru. Tool ini menyediakan authentication, manajemen addon,\n"
    "dan integrasi pipeline yang seamless.\n"
    "\n"
    "Update CLI:\n"
    "  tandaru update         # Check and update to latest version\n"
    "  tandaru update --force # Force update even if already latest";

// Reads the optional config file before every handler. A missing or broken
// file is silently ignored; only an unknown home folder (without --config)
// stops the process.
int init_config(Invocation& inv) {
  AppContext& ctx = inv.ctx;
  std::string path = inv.flag("config");
  std::vector<std::string> candidates;
  // A path given with --config replaces the default candidates, so neither the home folder nor
  // ~/.tandaru is needed then.
  if (!path.empty()) {
    candidates.push_back(path);
  } else {
    auto home = ctx.env.home_dir();
    if (!home) {
      *ctx.err << "Error: " << Env::home_unknown_reason() << "\n";
      return 1;
    }
    std::string dir = *home + "/.tandaru";
    (void)fs::make_dirs(dir, 0755);
    // The order is the precedence: when both files exist, config.yaml is used and config.yml is
    // not read.
    candidates.push_back(dir + "/config.yaml");
    candidates.push_back(dir + "/config.yml");
  }
  for (const auto& candidate : candidates) {
    if (!fs::exists(candidate)) continue;
    auto settings = read_settings_file(candidate);
    // The first candidate that exists ends the search even when it cannot be read, so a broken
    // config.yaml is not replaced by config.yml.
    if (!settings) break;
    *ctx.err << "Using config file: " << candidate << "\n";
    ctx.settings.set_config(std::move(*settings));
    break;
  }
  return 0;
}

}  // namespace

// Walks down the tree one word at a time: `help profile add` goes from the root to profile and
// then to add, whose help is printed. Without words the target stays the root.
void add_help_command(Command& root) {
  auto help = std::make_unique<Command>("help [command]", "Help about any command",
                                        "Help provides help for any command in the application.\n"
                                        "Simply type tandaru help [path to command] for full details.");
  // A raw pointer is enough because the root owns the help command and so outlives its handler.
  // make_root_command keeps the root in a unique_ptr, so its address stays the same when ownership
  // moves to the caller.
  Command* root_ptr = &root;
  help->handler = [root_ptr](Invocation& inv) {
    Command* target = root_ptr;
    for (const auto& word : inv.args) {
      Command* child = target->find_child(word);
      if (child == nullptr) {
        *inv.ctx.out << "Unknown help topic \"" << word << "\".\n" << root_ptr->usage_text();
        // An unknown topic prints the root's usage and still ends with status 0.
        return 0;
      }
      target = child;
    }
    *inv.ctx.out << target->help_text();
    return 0;
  };
  root.add(std::move(help));
}

std::unique_ptr<Command> make_root_command(const BuildInfo& build, const Settings& settings) {
  auto root =
      std::make_unique<Command>("tandaru", "Tandaru CLI - Command line interface for Tandaru platform", kRootLong);
  root->add_string_flag("config", "config file (default is $HOME/.tandaru/config.yaml)", "", FlagScope::kInherited);
  root->add_bool_flag("version", "show version information", FlagScope::kLocal, 'v');
  // Holds its own BuildInfo object, as the handler runs after this function has returned.
  root->handler = [build](Invocation& inv) {
    if (inv.flag_bool("version")) {
      *inv.ctx.out << fmt::format("Tandaru CLI v{}\nCommit: {}\nBuilt: {}\n", build.version, build.commit, build.date);
    } else {
      *inv.ctx.out << inv.command.help_text();
    }
    return 0;
  };
  root->add(make_addon_command());
  root->add(make_auth_command());
  root->add(make_build_tandaru_command());
  root->add(make_deployment_command(settings));
  root->add(make_login_command());
  root->add(make_migrate_command());
  root->add(make_profile_command());
  root->add(make_update_command(build));
  // help looks its topics up when it runs, so commands added after it are found as well.
  add_help_command(*root);
  add_completion_commands(*root);
  return root;
}

int run(AppContext& ctx, const BuildInfo& build, const std::vector<std::string>& argv) {
  auto root = make_root_command(build, ctx.settings);
  ExecuteResult result = execute(*root, ctx, argv, init_config);
  // An error from execute wins over exit_code and is printed here. A handler that merely returns a
  // status takes the other path and has to print its own message.
  if (result.error) {
    *ctx.err << "Error: " << result.error->message() << "\n";
    return 1;
  }
  return result.exit_code;
}

}  // namespace tandaru::cli
