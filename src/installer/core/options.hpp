#pragma once
// The installer's options: one value per option of `build-tandaru`, and the
// table of their names and help texts in registration order (the command
// line registers and reads them through it).
#include <string>
#include <vector>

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
};

struct OptionSpec {
  const char* name;
  std::string help;
  std::string Options::*text = nullptr;  // string options
  bool Options::*flag = nullptr;         // boolean options
};

// Every option in registration order.
const std::vector<OptionSpec>& option_specs();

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
