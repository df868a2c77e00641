#pragma once
// Feature selection: whether object storage, PostgreSQL, Keycloak, SMTP and
// Redis each run as a local container or point to an outside server, decided
// from the mode options, an existing .env or the toggle menu, then applied as
// pending .env values (local defaults or the external set-ups).
#include "base/error.hpp"
#include "installer/env_file.hpp"

namespace tandaru::installer {

struct Session;

// The setup step "Setup features (storage, database, keycloak, smtp, redis)".
Status configure_features(Session& s);

// Switches each of the five mode flags on exactly when `values` point the
// service at an outside server.
void set_modes_from_env(Session& s, const EnvValues& values);

// Loads the details of every external service from `values` into the options
// and derived values, then prints the kept configuration. Never fails.
Status apply_existing_details(Session& s, const EnvValues& values);

}  // namespace tandaru::installer
