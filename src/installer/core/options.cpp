/*
 * Keeps one table that ties each option's name and help text to the Options field holding its
 * value, through member pointers, so that code can walk over the options without naming them. The
 * table is built on first use and shared from then on. Filling secrets from the environment and
 * checking values meant for .env both walk it, the first changing the Options it is given, the
 * second only reading them. The check sees what the fields hold at that moment, so a value from
 * the environment is checked only if apply_secret_env has run before it.
 */
#include "installer/core/options.hpp"

#include <fmt/format.h>

#include <cctype>
#include <set>
#include <string_view>

namespace tandaru::installer {

namespace {

// A row has either a text or a flag pointer set and the other null; that is how a reader of the
// table tells the two kinds apart. `secret` keeps its default of false here.
OptionSpec text(const char* name, std::string help, std::string Options::*member) {
  return OptionSpec{name, std::move(help), member, nullptr};
}
// A text row with `secret` set. That mark lets apply_secret_env fill the field from the
// environment and makes known_secrets hand the value to the log for masking, so a password
// registered with text() would get neither.
OptionSpec secret(const char* name, std::string help, std::string Options::*member) {
  return OptionSpec{name, std::move(help), member, nullptr, true};
}
// The text pointer is null here, so a loop over the table must test it before using
// `o.*spec.text`.
OptionSpec flag(const char* name, std::string help, bool Options::*member) {
  return OptionSpec{name, std::move(help), nullptr, member};
}

// The order of the rows is the order in which options are registered, and it also decides which
// bad value check_env_option_values reports first. Names are written without the leading dashes. A
// new option whose value ends up in .env also needs its name in the sets of that function: they
// match by plain text, so the compiler does not notice a missing or renamed entry.
std::vector<OptionSpec> build_specs() {
  using O = Options;
  // Defaults mentioned in the help texts are only words here. For example, db-port speaks of 5432,
  // but Options::db_port starts empty and this row does not fill it, so editing the text does not
  // change the value used.
  return {
      text("harbor-user", fmt::format("Username for docker login {}", kRegistryHostForHelp), &O::harbor_user),
      secret("harbor-password", fmt::format("Password for docker login {}", kRegistryHostForHelp), &O::harbor_password),
      text("dir", "Destination folder for the downloaded code", &O::dir),

      text("storage", "Storage mode: local (bundled minio container) or external (MinIO/S3 server)", &O::storage),
      text("s3-endpoint",
           "External S3/MinIO endpoint (e.g. s3.example.com or http://minio.example.com:9000; https when no scheme "
           "is given)",
           &O::s3_endpoint),
      text("s3-access-key", "External S3/MinIO access key", &O::s3_access_key),
      secret("s3-secret-key", "External S3/MinIO secret key", &O::s3_secret_key),
      text("s3-bucket", "External S3/MinIO bucket name (must already exist)", &O::s3_bucket),
      text("s3-region", "External S3/MinIO region (default ap-southeast-3)", &O::s3_region),

      text("database", "Database mode: local (bundled postgres container) or external (own PostgreSQL server)",
           &O::database),
      text("db-host", "External PostgreSQL host", &O::db_host),
      text("db-port", "External PostgreSQL port (default 5432)", &O::db_port),
      text("db-user", "External PostgreSQL user (runs schema init; grants go to this user)", &O::db_user),
      secret("db-password", "External PostgreSQL password", &O::db_password),
      text("db-name", "External PostgreSQL database name for the app (default tandaru_db)", &O::db_name),
      text("db-keycloak-name", "External PostgreSQL database name for Keycloak (default keycloak_db)",
           &O::db_keycloak_name),

      text("keycloak", "Keycloak mode: local (bundled container) or external (own Keycloak server)", &O::keycloak),
      text("keycloak-url", "External Keycloak URL (e.g. https://sso.example.com)", &O::keycloak_url),
      text("keycloak-setup",
           "External Keycloak provisioning: script (auto-create realm/clients) or manual (type the values)",
           &O::keycloak_setup),
      text("keycloak-admin-user", "External Keycloak admin username (script mode)", &O::keycloak_admin_user),
      secret("keycloak-admin-password", "External Keycloak admin password (script mode)", &O::keycloak_admin_password),
      text("keycloak-realm", "External Keycloak realm (manual mode, default tandaru)", &O::keycloak_realm),
      text("keycloak-client", "External Keycloak client id (manual mode, default onprem)", &O::keycloak_client),
      secret("keycloak-client-secret", "External Keycloak client secret (manual mode)", &O::keycloak_client_secret),
      text("keycloak-integration-client-id",
           "External Keycloak integration client id (manual mode, default integration)",
           &O::keycloak_integration_client_id),
      secret("keycloak-integration-client-secret", "External Keycloak integration client secret (manual mode)",
             &O::keycloak_integration_client_secret),

      text("smtp", "SMTP mode: local (bundled mailpit container) or external (real SMTP server)", &O::smtp),
      text("smtp-host", "External SMTP host", &O::smtp_host),
      text("smtp-port", "External SMTP port (default 587)", &O::smtp_port),
      text("smtp-user", "External SMTP username (empty = no auth)", &O::smtp_user),
      secret("smtp-password", "External SMTP password", &O::smtp_password),
      text("smtp-from", fmt::format("Email From address (default {})", kDefaultSmtpFrom), &O::smtp_from),

      text("redis", "Redis mode: local (bundled container) or external (own Redis server)", &O::redis),
      text("redis-host", "External Redis host", &O::redis_host),
      text("redis-port", "External Redis port (default 6379)", &O::redis_port),
      secret("redis-password", "External Redis password (empty = no auth)", &O::redis_password),
      text("redis-db", "External Redis database index (default 0)", &O::redis_db),

      secret("tenant-encryption-key",
             "Existing TENANT_SETTINGS_ENCRYPTION_KEY (base64 32-byte) from a previous installation",
             &O::tenant_encryption_key),
      secret("tenant-encryption-iv",
             "Existing TENANT_SETTINGS_ENCRYPTION_IV (base64 16-byte) from a previous installation",
             &O::tenant_encryption_iv),
      secret("jwt-secret", "Existing JWT_SECRET (base64 32-byte) from a previous installation", &O::jwt_secret),
      secret("jwt-refresh-secret", "Existing JWT_REFRESH_SECRET (base64 32-byte) from a previous installation",
             &O::jwt_refresh_secret),
      secret(
          "gateway-shared-secret",
          "Existing GATEWAY_SHARED_SECRET (proxy <-> services X-Gateway-Token); empty = generated (openssl rand -hex "
          "32)",
          &O::gateway_shared_secret),

      flag("update-db",
           "Only update the database schema of an existing installation: refresh the SQL files from the repository, "
           "regenerate config/sql/public.sql, load it, and set TANDARU_VERSION to the latest migration release",
           &O::update_db),
      flag("update-domain",
           "Update the public domain of an existing installation: rewrite .env, restart the stack, and sync the "
           "Keycloak web-origins",
           &O::update_domain),
      text("domain",
           fmt::format("New main domain for --update-domain (bare host, e.g. {}; always served as https)",
                       kExampleDomain),
           &O::domain),
      text("port", "Public https port for --update-domain (default: none, the standard 443)", &O::port),
      text("minio-domain", "MinIO domain for --update-domain (default minio.<domain>)", &O::minio_domain),
      text("sso-domain",
           fmt::format("External SSO host for --update-domain (e.g. {}); leave empty to keep the current SSO location",
                       kExampleSsoHost),
           &O::sso_domain),
      flag("update-image",
           "Only update the images of an existing installation: docker compose pull, then recreate the containers "
           "(data and .env untouched)",
           &O::update_image),
      flag("update-keycloak",
           "Only re-run setup-keycloak.sh on an existing installation: refresh scripts/ from the repository and apply "
           "the realm changes (new roles, clients, mappers)",
           &O::update_keycloak),

      flag("status",
           "Show the state, health and ports of every service of an existing installation and its URLs; exit status "
           "0 when every service that should run is running and not unhealthy, 1 otherwise",
           &O::status),
      flag("start", "Start the stack of an existing installation (no questions; external services stay out)",
           &O::start),
      flag("stop", "Stop the stack of an existing installation; containers and volumes are kept", &O::stop),
      flag("logs", "Show the last log lines of every service of an existing installation (or of --service)", &O::logs),
      text("service", "Service for --logs (e.g. keycloak)", &O::service),
      flag("follow", "With --logs: keep streaming new lines until Ctrl+C", &O::follow),
      flag("uninstall",
           "Remove the containers and networks of an existing installation; its files stay, volumes only with "
           "--volumes",
           &O::uninstall),
      flag("volumes", "With --uninstall: also remove the volumes (databases!) after typing the project name to confirm",
           &O::volumes),
      flag("yes",
           "Accept every default answer and generate the offered secrets (unattended runs); prompts without a "
           "default still read standard input",
           &O::yes),
      text("output", "Output format of --status: json (one JSON document on standard output)", &O::output),
  };
}

}  // namespace

// The local static is initialised once, even if several threads make the first call together, and
// the returned reference stays valid afterwards. This matters because known_secrets walks the
// table whenever the log asks for the secrets.
const std::vector<OptionSpec>& option_specs() {
  static const std::vector<OptionSpec> kSpecs = build_specs();
  return kSpecs;
}

// Expects the name as the table has it, without dashes in front: "s3-secret-key" gives
// TANDARU_S3_SECRET_KEY, while "--s3-secret-key" would give two extra underscores.
std::string option_env_name(const std::string& name) {
  std::string env = "TANDARU_";
  // std::toupper is undefined for negative values, which a plain char can have, hence the cast to
  // unsigned char first. Digits come through unchanged.
  for (char c : name) env += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return env;
}

// `given` is asked with the table's name, without dashes. Whenever it answers true the field is
// left alone, even if the value given was empty. Run this after the command line has been read,
// since only then can `given` answer.
void apply_secret_env(Options& o, const Env& env, const std::function<bool(const std::string& name)>& given) {
  for (const OptionSpec& spec : option_specs()) {
    // Testing `secret` first also protects the member access below: secret rows come from
    // secret(), which sets the text pointer, while a flag row has none.
    if (!spec.secret || given(spec.name)) continue;
    // A variable that is set but empty counts as absent, so it cannot wipe what the field already
    // holds.
    if (auto value = env.lookup(option_env_name(spec.name)); value && !value->empty()) o.*spec.text = *value;
  }
}

// This sentence spells out the rule that option_env_name applies, so the two have to change
// together.
std::string secret_env_help() {
  return "Options that carry a secret can also be set in the environment as TANDARU_ + the option name in upper case "
         "with - as _ (e.g. TANDARU_DB_PASSWORD for --db-password); an option on the command line wins.";
}

// Unlike the names in the table, these carry their dashes, ready to be shown to the user. With
// `logs` and `start` both set the result is --start, --logs, whatever order they were typed in.
// --follow, --service and --volumes are left out because they only refine --logs or --uninstall.
std::vector<std::string> lifecycle_options_set(const Options& o) {
  std::vector<std::string> names;
  if (o.status) names.emplace_back("--status");
  if (o.start) names.emplace_back("--start");
  if (o.stop) names.emplace_back("--stop");
  if (o.logs) names.emplace_back("--logs");
  if (o.uninstall) names.emplace_back("--uninstall");
  return names;
}

bool has_line_break(const std::string& value) {
  // The length 3 is needed because the set itself contains a NUL: built from the bare literal, the
  // view would end before it and only CR and LF would be searched for.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// Picks the set of names that the selected mode writes, then tests the matching fields in table
// order. The message names the option but not its value, so a rejected password does not appear in
// it. Empty values pass.
Status check_env_option_values(const Options& o) {
  // What reaches .env: the external services' details, the external
  // Keycloak's login and realm values, the secrets of a previous
  // installation; for the domain update, the new domains and port.
  // clang-format off
  static const std::set<std::string_view> kFullInstall{
      "s3-endpoint", "s3-access-key", "s3-secret-key", "s3-bucket", "s3-region",
      "db-host", "db-port", "db-user", "db-password", "db-name", "db-keycloak-name",
      "keycloak-url", "keycloak-admin-user", "keycloak-admin-password", "keycloak-realm", "keycloak-client",
      "keycloak-client-secret", "keycloak-integration-client-id", "keycloak-integration-client-secret",
      "smtp-host", "smtp-port", "smtp-user", "smtp-password", "smtp-from",
      "redis-host", "redis-port", "redis-password", "redis-db",
      "tenant-encryption-key", "tenant-encryption-iv", "jwt-secret", "jwt-refresh-secret", "gateway-shared-secret"};
  // clang-format on
  static const std::set<std::string_view> kDomainUpdate{"domain", "port", "minio-domain", "sso-domain"};
  // An empty set lets the modes that write no option values go through the same loop, where no row
  // matches.
  static const std::set<std::string_view> kNone;
  // The domain update is tested first, so it would win if another update flag were set as well.
  // With none of the four flags set, the full install's names apply.
  const std::set<std::string_view>& written = o.update_domain                                      ? kDomainUpdate
                                              : o.update_db || o.update_image || o.update_keycloak ? kNone
                                                                                                   : kFullInstall;
  // The loop runs over the table and not over the set, because a std::set is sorted by name. If
  // both s3-endpoint and db-host hold a line break, s3-endpoint is reported, as it is registered
  // first; walking the set would report db-host.
  for (const OptionSpec& spec : option_specs()) {
    // The null test comes first because flag rows have no string to read. A name that stands in a
    // set but has no row in the table is passed over silently.
    if (spec.text == nullptr || written.count(spec.name) == 0) continue;
    if (has_line_break(o.*spec.text)) return fail(fmt::format("value of --{} contains a line break", spec.name));
  }
  return {};
}

}  // namespace tandaru::installer
