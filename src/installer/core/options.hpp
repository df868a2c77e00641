#pragma once
// The installer's options: one value per option of `build-tandaru`, and the
// table of their names and help texts in registration order (the command
// line registers and reads them through it).
#include <functional>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/error.hpp"

namespace tandaru::installer {

// Product configuration shown in help texts and used as defaults.
inline constexpr const char* kRegistryHostForHelp = "registry.tandaru.id";
inline constexpr const char* kDefaultSmtpFrom = "noreply@tandaru.id";
inline constexpr const char* kExampleDomain = "tandaru.example.com";
inline constexpr const char* kExampleSsoHost = "sso.tandaru.example.com";

struct Options {
  // General.
  std::string harbor_user;
  std::string harbor_password;
  std::string dir = ".";
  // Object storage.
  std::string storage;
  std::string s3_endpoint;
  std::string s3_access_key;
  std::string s3_secret_key;
  std::string s3_bucket;
  std::string s3_region;
  // PostgreSQL.
  std::string database;
  std::string db_host;
  std::string db_port;
  std::string db_user;
  std::string db_password;
  std::string db_name;
  std::string db_keycloak_name;
  // Keycloak.
  std::string keycloak;
  std::string keycloak_url;
  std::string keycloak_setup;
  std::string keycloak_admin_user;
  std::string keycloak_admin_password;
  std::string keycloak_realm;
  std::string keycloak_client;
  std::string keycloak_client_secret;
  std::string keycloak_integration_client_id;
  std::string keycloak_integration_client_secret;
  // SMTP.
  std::string smtp;
  std::string smtp_host;
  std::string smtp_port;
  std::string smtp_user;
  std::string smtp_password;
  std::string smtp_from;
  // Redis.
  std::string redis;
  std::string redis_host;
  std::string redis_port;
  std::string redis_password;
  std::string redis_db;
  // Secrets of a previous installation.
  std::string tenant_encryption_key;
  std::string tenant_encryption_iv;
  std::string jwt_secret;
  std::string jwt_refresh_secret;
  std::string gateway_shared_secret;
  // Maintenance modes.
  bool update_db = false;
  bool update_domain = false;
  std::string domain;
  std::string port;
  std::string minio_domain;
  std::string sso_domain;
  bool update_image = false;
  bool update_keycloak = false;
  // Lifecycle of an existing installation.
  bool status = false;
  bool start = false;
  bool stop = false;
  bool logs = false;
  std::string service;
  bool follow = false;
  bool uninstall = false;
  bool volumes = false;
  // Unattended runs and machine-readable output.
  bool yes = false;
  std::string output;
};

struct OptionSpec {
  const char* name;
  std::string help;
  std::string Options::*text = nullptr;  // string options
  bool Options::*flag = nullptr;         // boolean options
  // Carries a secret: may also come from the environment (option_env_name).
  bool secret = false;
};

// Every option in registration order.
const std::vector<OptionSpec>& option_specs();

// The environment variable that can give a secret option's value:
// "TANDARU_" and the name in upper case with "-" as "_" (db-password:
// TANDARU_DB_PASSWORD).
std::string option_env_name(const std::string& name);

// Fills each secret option that `given` says was not on the command line
// from its environment variable when that is set and not empty (the command
// line wins).
// Secrets on a command line are visible to every user in the process list.
void apply_secret_env(Options& o, const Env& env, const std::function<bool(const std::string& name)>& given);

// The one help line that names the environment variables of the secret options.
std::string secret_env_help();

// Names of the lifecycle options that are set, in their fixed order
// (--status, --start, --stop, --logs, --uninstall).
std::vector<std::string> lifecycle_options_set(const Options& o);

// .env holds one value per line, so a value with a line break (CR or LF, or
// a NUL) cannot go there. Checks, in registration order, the options whose
// values the selected mode writes into .env: the full install its service,
// Keycloak and secret options, the domain update its domain options, the
// other maintenance modes none. The first such value fails with "value of
// --<name> contains a line break". Expects at most one maintenance option set.
Status check_env_option_values(const Options& o);

// A text that cannot be one line of .env (CR, LF or NUL in it).
bool has_line_break(const std::string& value);

}  // namespace tandaru::installer
