#include "cli/commands.hpp"

namespace tandaru::cli {

std::unique_ptr<Command> make_profile_command() {
  auto group = std::make_unique<Command>(
      "profile", "Manage connection profiles",
      "Manage connection profiles for different Tandaru environments.\n"
      "Profiles store connection details including base URL and SSO URL for authentication.");

  auto add = std::make_unique<Command>(
      "add <name> <url> <sso-url> <realm> <client-id>", "Add a new profile",
      "Add a new profile with connection details.\n"
      "\t\n"
      "Example:\n"
      "  tandaru profile add production https://api.tandaru.id https://sso.tandaru.id internal tandaru-cli\n"
      "  tandaru profile add staging https://api-staging.tandaru.id https://sso-staging.tandaru.id internal tandaru-cli");
  add->args = ArgsRule::exactly(5);
  add->handler = not_available;
  group->add(std::move(add));

  auto list = std::make_unique<Command>("list", "List all profiles",
                                        "List all configured profiles with their connection details.");
  list->aliases = {"ls"};
  list->handler = not_available;
  group->add(std::move(list));

  auto remove = std::make_unique<Command>(
      "remove <name>", "Remove a profile",
      "Remove a profile by name. If the removed profile was active, the first remaining profile will become active.");
  remove->aliases = {"rm", "delete"};
  remove->args = ArgsRule::exactly(1);
  remove->handler = not_available;
  group->add(std::move(remove));

  auto use = std::make_unique<Command>(
      "use <name>", "Set active profile",
      "Set a profile as the active profile. This profile will be used for authentication and API calls.");
  use->aliases = {"switch"};
  use->args = ArgsRule::exactly(1);
  use->handler = not_available;
  group->add(std::move(use));

  auto show = std::make_unique<Command>(
      "show [name]", "Show profile details",
      "Show details of a specific profile or the active profile if no name is provided.");
  show->args = ArgsRule::at_most(1);
  show->handler = not_available;
  group->add(std::move(show));

  auto edit = std::make_unique<Command>(
      "edit <name> [flags]", "Edit an existing profile",
      "Edit connection details of an existing profile. Only specified flags will be updated.\n"
      "\n"
      "Example:\n"
      "  tandaru profile edit production --url https://api-new.tandaru.id\n"
      "  tandaru profile edit staging --sso-url https://sso-new.tandaru.id --realm myrealm");
  edit->args = ArgsRule::exactly(1);
  edit->add_string_flag("url", "New base URL for the profile");
  edit->add_string_flag("sso-url", "New SSO URL for the profile");
  edit->add_string_flag("realm", "New Keycloak realm");
  edit->add_string_flag("client-id", "New client ID");
  edit->handler = not_available;
  group->add(std::move(edit));
  return group;
}

}  // namespace tandaru::cli
