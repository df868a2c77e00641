#pragma once
// Keycloak provisioning: an external server's address and login (or the
// realm values typed by hand), the release's setup script run in the tools
// container, and the five realm values written to .env.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tandaru::installer {

struct Session;

// KEYCLOAK_REALM, KEYCLOAK_CLIENT, KEYCLOAK_CLIENT_SECRET,
// INTEGRATION_AUTH_CLIENT_ID, INTEGRATION_AUTH_CLIENT_SECRET, in this order.
const std::vector<std::string>& realm_keys();

// A Keycloak address as typed, and what the installer derives from it.
struct KeycloakUrl {
  // Trimmed, one trailing "/" removed, "http://" in front when the text
  // names no scheme.
  std::string url;
  // The URL as containers reach it: this machine's names become
  // host.docker.internal (scheme, that host, the typed port if any, the
  // typed path and query); any other URL is kept as it is.
  std::string container;
  // host:port to check, the default port of the scheme when none was typed.
  std::string dial;
};
// Any scheme is accepted; a text that does not parse as a URL with a host
// fails with "invalid Keycloak URL <quoted text>".
Result<KeycloakUrl> parse_keycloak_url(const std::string& typed);

// The external set-up of the Keycloak feature.
Status apply_external_keycloak(Session& s);
// Script or manual provisioning of an external server, from --keycloak-setup
// or a menu.
Status resolve_keycloak_setup(Session& s);
// The prompts of manual provisioning; fills the session's realm values.
Status collect_keycloak_manual_inputs(Session& s);

// What the setup script printed: the realm keys it named (the last line of a
// key wins) and the platform owner's login when given.
struct SetupOutput {
  std::map<std::string, std::string> realm;
  std::optional<std::string> owner_email;
  std::optional<std::string> owner_password;
};
// Lines are read trimmed; a line "KEY=value" counts for the known keys only.
SetupOutput parse_setup_output(std::string_view out);
// One line of the script's output as shown on the terminal: the value of a
// secret line (client secrets, owner password) becomes "********".
std::string mask_setup_line(std::string_view line);
// One "@", no blank or control character, not beginning with "-": safe to
// hand to the script as the value of an option.
bool plain_email_address(std::string_view address);

// The install step "Setup Keycloak".
Status setup_keycloak(Session& s);
// The install step "Update .env": the realm values into .env.
Status update_env_keycloak(Session& s);

}  // namespace tandaru::installer
