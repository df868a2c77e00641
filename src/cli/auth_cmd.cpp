#include "cli/commands.hpp"

namespace tandaru::cli {

std::unique_ptr<Command> make_auth_command() {
  auto group = std::make_unique<Command>("auth", "Manage authentication",
                                         "Manage authentication with Tandaru platform using Keycloak or OTP.");

  auto login = std::make_unique<Command>(
      "login [profile]", "Login to Tandaru platform",
      "Login to Tandaru platform using Keycloak OAuth2 browser callback authentication.\n"
      "You can specify a profile name or use the active profile if none specified.");
  login->args = ArgsRule::at_most(1);
  login->handler = not_available;
  group->add(std::move(login));

  auto logout = std::make_unique<Command>(
      "logout [profile]", "Logout from Tandaru platform",
      "Remove stored authentication tokens and logout from Tandaru platform.\n"
      "You can specify a profile name or logout from the active profile if none specified.");
  logout->args = ArgsRule::at_most(1);
  logout->handler = not_available;
  group->add(std::move(logout));

  auto status = std::make_unique<Command>(
      "status [profile]", "Check authentication status",
      "Check if you are currently logged in to Tandaru platform.\n"
      "You can specify a profile name or check the active profile if none specified.");
  status->args = ArgsRule::at_most(1);
  status->handler = not_available;
  group->add(std::move(status));

  auto token = std::make_unique<Command>(
      "token <authorization_code>", "Complete authentication with authorization code",
      "Complete authentication by providing the authorization code from Keycloak (fallback method).");
  token->args = ArgsRule::exactly(1);
  token->handler = not_available;
  group->add(std::move(token));

  auto device = std::make_unique<Command>(
      "device [profile]", "Login using device code flow",
      "Login using OAuth2 device code flow - no browser and no callback port on\n"
      "this machine, so it works over SSH on a server without a desktop. The code and\n"
      "the URL it prints are entered on any other device.\n"
      "\n"
      "The Keycloak client must have the OAuth 2.0 Device Authorization Grant enabled.");
  device->args = ArgsRule::at_most(1);
  device->handler = not_available;
  group->add(std::move(device));
  return group;
}

std::unique_ptr<Command> make_login_command() {
  auto login = std::make_unique<Command>("login <profile>", "Login to Tandaru platform using a profile",
                                         "Login to Tandaru platform using a specified profile. \n"
                                         "\t\n"
                                         "The profile must be configured first using:\n"
                                         "  tandaru profile add <name> <url> <sso-url>\n"
                                         "\n"
                                         "Example:\n"
                                         "  tandaru login production\n"
                                         "  tandaru login staging");
  login->args = ArgsRule::exactly(1);
  login->handler = not_available;
  return login;
}

}  // namespace tandaru::cli
