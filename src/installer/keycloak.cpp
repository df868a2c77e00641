/*
 * Holds the fixed list of realm keys and hands each of the three Keycloak steps to
 * not_available_yet under the step's own name.
 */
#include "installer/keycloak.hpp"

#include "installer/session.hpp"
#include "installer/step_ops.hpp"

namespace tandaru::installer {

const std::vector<std::string>& realm_keys() {
  // Built once on the first call; callers share this one list, so the returned reference stays
  // valid.
  static const std::vector<std::string> keys{"KEYCLOAK_REALM", "KEYCLOAK_CLIENT", "KEYCLOAK_CLIENT_SECRET",
                                             "INTEGRATION_AUTH_CLIENT_ID", "INTEGRATION_AUTH_CLIENT_SECRET"};
  return keys;
}

// Placeholders until the Keycloak provisioning lands.
Status apply_external_keycloak(Session& s) { return not_available_yet("apply_external_keycloak")(s); }
Status setup_keycloak(Session& s) { return not_available_yet("setup_keycloak")(s); }
Status update_env_keycloak(Session& s) { return not_available_yet("update_env_keycloak")(s); }

}  // namespace tandaru::installer
