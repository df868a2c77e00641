#pragma once
// Feature selection: whether object storage, PostgreSQL, Keycloak, SMTP and
// Redis each run as a local container or point to an outside server, decided
// from the mode options, an existing .env or the toggle menu, then applied as
// pending .env values (local defaults or the external set-ups).
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "installer/core/options.hpp"
#include "installer/core/terminal.hpp"
#include "installer/workdir/env_file.hpp"

namespace tandaru::installer {

struct Session;
struct ModeFlags;

// One of the five features, in their fixed order (storage, database,
// Keycloak, SMTP, Redis): its mode option, menu labels, mode flag, local
// container, .env keys and external set-up.
struct FeatureSpec {
  std::string Options::*option;
  const char* flag_name;  // the option's name as errors show it
  const char* name;
  const char* local_label;
  const char* external_label;
  bool ModeFlags::*external;
  const char* container;  // the bundled container's label
  std::vector<std::string> keys;
  Status (*apply_external)(Session&);
};
const std::vector<FeatureSpec>& feature_specs();

// A feature's mode option as typed ("" when not given) and its toggle row,
// whose flag is the session's mode flag.
struct FeatureToggle {
  std::string flag_value;
  std::string flag_name;
  ToggleRow row;
};
// The five records in feature order, over the session's options and modes.
std::vector<FeatureToggle> feature_toggles(Session& s);

// The setup step "Setup features (storage, database, keycloak, smtp, redis)".
Status configure_features(Session& s);

// Offers an existing installation (`values` read from `path`) the choice to
// keep, reconfigure or change its domain; otherwise runs the toggles. True
// when the current configuration is kept. The domain choice is the error
// kUpdateDomainRequested.
Result<bool> resolve_feature_selection(Session& s, const std::optional<EnvValues>& values, const std::string& path);

// Applies the mode options and shows the toggle menu for the features
// without one (none when all five are given).
Result<ToggleChoice> resolve_feature_toggles(Session& s, bool offer_back);

// The external set-up of every external feature, the local defaults of the
// others, in feature order; the first failing set-up stops it.
Status apply_feature_modes(Session& s);

// Records the template's value of each key (the bundled container's defaults).
void apply_local(Session& s, const std::string& container, const std::vector<std::string>& keys);

// Switches each of the five mode flags on exactly when `values` point the
// service at an outside server.
void set_modes_from_env(Session& s, const EnvValues& values);

// Loads the details of every external service from `values` into the options
// and derived values, then prints the kept configuration. Never fails.
Status apply_existing_details(Session& s, const EnvValues& values);

// Each loads one external service's details from `values` when its mode flag
// is on.
void existing_database(Session& s, const EnvValues& values);
void existing_keycloak(Session& s, const EnvValues& values);
void existing_smtp(Session& s, const EnvValues& values);
void existing_redis(Session& s, const EnvValues& values);

}  // namespace tandaru::installer
