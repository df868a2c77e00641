#pragma once
// Keycloak provisioning: an external server's address and login (or the
// realm values typed by hand), the release's setup script run in the tools
// container, and the five realm values written to .env.
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tandaru::installer {

struct Session;

// KEYCLOAK_REALM, KEYCLOAK_CLIENT, KEYCLOAK_CLIENT_SECRET,
// INTEGRATION_AUTH_CLIENT_ID, INTEGRATION_AUTH_CLIENT_SECRET, in this order.
const std::vector<std::string>& realm_keys();

// The external set-up of the Keycloak feature.
Status apply_external_keycloak(Session& s);
// The install step "Setup Keycloak".
Status setup_keycloak(Session& s);
// The install step "Update .env": the realm values into .env.
Status update_env_keycloak(Session& s);

}  // namespace tandaru::installer
