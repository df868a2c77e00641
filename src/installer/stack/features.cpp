/*
 * Decides for each feature whether it runs locally or on an external server, and fills the session
 * to match. configure_features is the entry: it derives the modes from an existing .env, lets
 * resolve_feature_selection settle them from options or menus, and then has apply_feature_modes
 * set up each feature, unless the current set-up is kept. The table in feature_specs drives the
 * toggles, the option check and the applying, so they cover the same features in the same order.
 * The shared state is s.modes, which the menu rows change directly through pointers. Secrets come
 * last, once the modes are settled.
 */
#include "installer/stack/features.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "installer/core/session.hpp"
#include "installer/stack/external_services.hpp"
#include "installer/stack/keycloak.hpp"
#include "installer/stack/secrets.hpp"
#include "installer/workdir/release_contract.hpp"
#include "installer/workdir/working_folder.hpp"

namespace tandaru::installer {

namespace {

// resolve_feature_selection passes these three entries in this order and tests the returned index
// against 0 and 2, so a change to the order there must change those tests too.
constexpr const char* kKeep = "Do nothing - keep current configuration (default)";
constexpr const char* kReconfigure = "Reconfigure features";
constexpr const char* kUpdateDomain = "Update the public domain (app, studio, sso)";
constexpr const char* kTogglesTitle = "Features - choose which resources run locally or point to external servers:";

// An external service's host from `key`: unchanged for the containers, and
// as this machine reaches it for the option (the containers' alias of the
// host is this machine itself).
void load_host(const EnvValues& values, const char* key, std::string& for_containers, std::string& option) {
  for_containers = value_in(values, key);
  // The containers' value is kept exactly as .env has it. The alias is matched without regard to
  // case and replaced for the option, because that one is used from this machine.
  option = text::equal_ignoring_case(for_containers, release::kDockerHostAlias) ? "localhost" : for_containers;
}

}  // namespace

// Each row ties together a feature's option, its mode flag, its container, its .env keys and the
// function that sets it up externally. Options and flags are pointers to members, so the one
// static table works with any session. Row order is also menu order and the order of applying.
const std::vector<FeatureSpec>& feature_specs() {
  static const std::vector<FeatureSpec> kSpecs{
      {&Options::storage, "--storage", "Storage", "Local minio container", "External MinIO/S3 server",
       &ModeFlags::storage_external, release::kMinio, feature_env_keys(Feature::kStorage), apply_external_storage},
      {&Options::database, "--database", "Database", "Local postgres container", "External PostgreSQL server",
       &ModeFlags::database_external, release::kPostgres, feature_env_keys(Feature::kDatabase),
       apply_external_database},
      {&Options::keycloak,
       "--keycloak",
       "Keycloak",
       "Local keycloak container",
       "External Keycloak server",
       &ModeFlags::keycloak_external,
       release::kKeycloak,
       {"KEYCLOAK_URL", "KEYCLOAK_ADMIN_USER", "KEYCLOAK_ADMIN_PASSWORD"},
       apply_external_keycloak},
      {&Options::smtp, "--smtp", "SMTP", "Local mailpit container", "External SMTP server", &ModeFlags::smtp_external,
       release::kMailpit, feature_env_keys(Feature::kSmtp), apply_external_smtp},
      {&Options::redis, "--redis", "Redis", "Local redis container", "External Redis server",
       &ModeFlags::redis_external, release::kRedis, feature_env_keys(Feature::kRedis), apply_external_redis},
  };
  return kSpecs;
}

// Each row carries a pointer to the flag inside s.modes, so a toggle takes effect in the session
// at once, and the rows must not outlive the session.
std::vector<FeatureToggle> feature_toggles(Session& s) {
  std::vector<FeatureToggle> toggles;
  for (const FeatureSpec& f : feature_specs()) {
    toggles.push_back(
        {s.options.*f.option, f.flag_name, ToggleRow{f.name, f.local_label, f.external_label, &(s.modes.*f.external)}});
  }
  return toggles;
}

Status configure_features(Session& s) {
  if (Status st = ensure_build_dir(s); !st) return st;
  auto existing = existing_env_values(s);
  if (!existing) return existing.error();
  // Points into `existing`, which lives until the function returns; null stands for no existing
  // values.
  const EnvValues* current = existing->values ? &*existing->values : nullptr;
  // Must come before the selection: features without a command-line option enter the menu with the
  // modes found here, and keeping the set-up relies on them as well.
  if (current != nullptr) set_modes_from_env(s, *current);
  auto keep = resolve_feature_selection(s, existing->values, existing->path);
  if (!keep) return keep.error();
  // False means that the modes are chosen but not yet acted upon. On true, apply_existing_details
  // has already filled the session, and applying again would prompt and record values.
  if (!*keep) {
    if (Status st = apply_feature_modes(s); !st) return st;
  }
  // Keeping asks for no secret; a fresh or reconfigured set-up may.
  const bool ask = !*keep;
  if (Status st = configure_secrets(s, ask); !st) return st;
  return ask_gateway_secret(s, current, ask);
}

// Returns true to keep the current set-up and false when the modes in the session are to be
// applied. Choosing the domain update comes back as an error, not as a value.
Result<bool> resolve_feature_selection(Session& s, const std::optional<EnvValues>& values, const std::string& path) {
  bool option_given = false;
  for (const FeatureSpec& f : feature_specs()) option_given = option_given || !(s.options.*f.option).empty();
  // Without an earlier set-up there is nothing to keep, and a feature option already states the
  // wish to change, so both skip the first menu. The toggles are then shown without a way back, as
  // there is no menu to return to.
  if (!values || option_given) {
    auto choice = resolve_feature_toggles(s, false);
    if (!choice) return choice.error();
    return false;
  }
  const std::string title =
      "Existing installation found (" + fs::from_path(fs::to_path(path).filename()) + " present):";
  // Repeats only after Back in the toggle menu; every other outcome returns.
  for (;;) {
    auto choice = s.term.select_option(title, {kKeep, kReconfigure, kUpdateDomain});
    if (!choice) return choice.error();
    if (*choice == 0) {
      if (Status st = apply_existing_details(s, *values); !st) return st.error();
      return true;
    }
    // Travelling as an error makes configure_features return at once, before any feature or secret
    // is configured.
    if (*choice == 2) return Error(kUpdateDomainRequested);
    auto toggles = resolve_feature_toggles(s, true);
    if (!toggles) return toggles.error();
    if (*toggles == ToggleChoice::kContinue) return false;
    // Back: the toggles made in the menu are undone.
    set_modes_from_env(s, *values);
  }
}

// A feature given on the command line has its mode set here and gets no menu row; the rest are
// offered. With "--redis external" alone, four rows remain. A wrong value stops the loop, with the
// flags of earlier features already changed.
Result<ToggleChoice> resolve_feature_toggles(Session& s, bool offer_back) {
  std::vector<FeatureToggle> toggles = feature_toggles(s);
  // Holds pointers into `toggles`, which is complete by now; adding to that vector later could
  // move its elements and leave these dangling.
  std::vector<ToggleRow*> rows;
  for (FeatureToggle& t : toggles) {
    if (t.flag_value.empty()) {
      rows.push_back(&t.row);
    } else if (text::equal_ignoring_case(t.flag_value, "local")) {
      *t.row.external = false;
    } else if (text::equal_ignoring_case(t.flag_value, "external")) {
      *t.row.external = true;
    } else {
      return fail(fmt::format("{} must be \"local\" or \"external\", got {}", t.flag_name, text::quote(t.flag_value)));
    }
  }
  // When every feature was given as an option there is nothing to ask, so no menu appears.
  if (rows.empty()) return ToggleChoice::kContinue;
  return s.term.toggle_menu(kTogglesTitle, rows, offer_back);
}

// Works through the table in order and stops at the first failure; values recorded for earlier
// features stay pending in the session.
Status apply_feature_modes(Session& s) {
  for (const FeatureSpec& f : feature_specs()) {
    if (s.modes.*f.external) {
      if (Status st = f.apply_external(s); !st) return st;
    } else {
      apply_local(s, f.container, f.keys);
    }
  }
  return {};
}

// Sets every key of the feature, so external values from an earlier set-up are replaced by the
// local defaults instead of being left behind.
void apply_local(Session& s, const std::string& container, const std::vector<std::string>& keys) {
  s.term.infof("Using the bundled local {} container.\n", container);
  const EnvValues defaults = local_defaults(s, keys);
  for (const std::string& key : keys) s.set_feature_env(key, value_in(defaults, key));
}

// Judges a feature by one key: it is external when the value is non-empty and is neither a known
// local form nor the reference value. Each flag is assigned true or false, never left alone, which
// is why calling this again undoes changes made in the menu.
void set_modes_from_env(Session& s, const EnvValues& values) {
  // The port is part of some local forms: with 8100, "minio.localhost:8100" counts as local, while
  // the same host with another port does not match that form.
  const std::string n = env_value(s, "TD_PORT_NGINX", "8100");
  const EnvValues example = example_env_values(s);
  // The "${...}" forms are compared as literal text, so they match a value that still holds its
  // placeholders unexpanded. Features with an empty list rely on the reference value alone.
  const struct {
    bool ModeFlags::*flag;
    const char* key;
    std::vector<std::string> local_forms;
    std::string fallback;  // the reference local value when the template has none
  } rules[] = {
      {&ModeFlags::storage_external,
       "MINIO_ENDPOINT",
       {"${MINIO_DOMAIN}${PUBLIC_PORT_SUFFIX}", "${MINIO_DOMAIN}${BACKCHANNEL_PORT_SUFFIX}", "minio.localhost:" + n},
       "minio.localhost:" + n},
      {&ModeFlags::database_external, "DB_HOST", {}, release::kPostgres},
      {&ModeFlags::keycloak_external,
       "KEYCLOAK_URL",
       {"${SSO_ORIGIN}", "${SSO_BACKCHANNEL_URL}", "http://sso.localhost:" + n},
       "http://sso.localhost:" + n},
      {&ModeFlags::smtp_external, "EMAIL_HOST", {}, release::kMailpit},
      {&ModeFlags::redis_external, "REDIS_HOST", {}, release::kRedis},
  };
  for (const auto& r : rules) {
    const std::string value = value_in(values, r.key);
    std::string reference = value_in(example, r.key);
    // The template's value takes precedence, and the built-in one serves when the template has
    // none.
    if (reference.empty()) reference = r.fallback;
    const bool local_form = std::find(r.local_forms.begin(), r.local_forms.end(), value) != r.local_forms.end();
    // The comparison is exact, including case. An empty or absent value counts as local.
    s.modes.*r.flag = !value.empty() && !local_form && value != reference;
  }
}

// When the set-up is kept, .env decides: its values replace the database options, so later steps
// reach the server already in use. For a local database the options stay untouched.
void existing_database(Session& s, const EnvValues& values) {
  if (!s.modes.database_external) return;
  Options& o = s.options;
  load_host(values, "DB_HOST", s.db_host_for_containers, o.db_host);
  o.db_port = value_in(values, "DB_PORT");
  o.db_user = value_in(values, "DB_USER");
  o.db_password = value_in(values, "DB_PASSWORD");
  o.db_name = value_in(values, "DB_NAME");
  o.db_keycloak_name = value_in(values, "KEYCLOAK_DB_NAME");
}

void existing_keycloak(Session& s, const EnvValues& values) {
  if (!s.modes.keycloak_external) return;
  Options& o = s.options;
  s.keycloak_url_for_containers = value_in(values, "KEYCLOAK_URL");
  o.keycloak_url = s.keycloak_url_for_containers;
  const std::string alias = release::kDockerHostAlias;
  // Replaces just the alias inside the URL, so scheme, port and path survive: the alias followed
  // by ":8080" becomes "localhost:8080". The containers' copy was taken before and keeps the
  // alias.
  if (auto at = o.keycloak_url.find(alias); at != std::string::npos)
    o.keycloak_url.replace(at, alias.size(), "localhost");
  // Unlike the URL, the administrator's name and password from the options take precedence, and
  // .env fills in what is empty.
  if (o.keycloak_admin_user.empty()) o.keycloak_admin_user = value_in(values, "KEYCLOAK_ADMIN_USER");
  if (o.keycloak_admin_password.empty()) o.keycloak_admin_password = value_in(values, "KEYCLOAK_ADMIN_PASSWORD");
  s.modes.keycloak_script_setup = false;
  // Carries the realm values over from .env, so the session holds the details of the realm already
  // in use.
  for (const std::string& key : realm_keys()) s.keycloak_details[key] = value_in(values, key);
}

// Loads host, port and sender; smtp_user and smtp_password are left as they are.
void existing_smtp(Session& s, const EnvValues& values) {
  if (!s.modes.smtp_external) return;
  load_host(values, "EMAIL_HOST", s.smtp_host_for_containers, s.options.smtp_host);
  s.options.smtp_port = value_in(values, "EMAIL_PORT");
  s.options.smtp_from = value_in(values, "EMAIL_FROM");
}

// Loads host, port and database index; redis_password is left as it is.
void existing_redis(Session& s, const EnvValues& values) {
  if (!s.modes.redis_external) return;
  load_host(values, "REDIS_HOST", s.redis_host_for_containers, s.options.redis_host);
  s.options.redis_port = value_in(values, "REDIS_PORT");
  s.options.redis_db = value_in(values, "REDIS_DB");
}

// Fills the session from .env and prints a summary, without prompting or recording pending feature
// values. The existing_* calls must come before the summary, which reads the options they fill.
Status apply_existing_details(Session& s, const EnvValues& values) {
  const ModeFlags& m = s.modes;
  Options& o = s.options;
  if (m.storage_external) {
    o.s3_bucket = value_in(values, "MINIO_BUCKET_NAME");
    s.storage_url_prefix = value_in(values, "STORAGE_URL_PREFIX");
    // Without a stored prefix the endpoint stands in for it, so the summary still has an address
    // to show.
    if (s.storage_url_prefix.empty()) s.storage_url_prefix = value_in(values, "MINIO_ENDPOINT");
  }
  existing_database(s, values);
  existing_keycloak(s, values);
  existing_smtp(s, values);
  existing_redis(s, values);

  // The detail text is built for local features too, but is dropped in favour of "local".
  auto mode = [](bool external, const std::string& detail) {
    return external ? "external (" + detail + ")" : std::string("local");
  };
  s.term.infof("Keeping current configuration (nothing changed), detected from .env:\n");
  s.term.infof("  Storage  : {}\n", mode(m.storage_external, s.storage_url_prefix));
  s.term.infof("  Database : {}\n", mode(m.database_external, o.db_host + ":" + o.db_port + "/" + o.db_name));
  s.term.infof("  Keycloak : {}\n", mode(m.keycloak_external, o.keycloak_url));
  s.term.infof("  SMTP     : {}\n", mode(m.smtp_external, o.smtp_host + ":" + o.smtp_port));
  s.term.infof("  Redis    : {}\n", mode(m.redis_external, o.redis_host + ":" + o.redis_port));
  return {};
}

}  // namespace tandaru::installer
