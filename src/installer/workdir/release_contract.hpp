#pragma once
// What the installer relies on in the downloaded release code (the top of
// code.zip, unpacked into the working folder): file paths, compose services,
// container facts. Paths are relative to the working folder.
#include <string>
#include <string_view>

namespace tandaru::installer::release {

// Files and folders.
inline constexpr const char* kEnvFile = ".env";
inline constexpr const char* kEnvExample = ".env.example";  // its presence marks an installation
inline constexpr const char* kComposeFile = "docker-compose.yml";
inline constexpr const char* kComposeOverride = "docker-compose.override.yml";
inline constexpr const char* kNginxTlsConf = "nginx/tls/tls.conf";  // included by nginx when present
inline constexpr const char* kNginxCertsDir = "nginx/certs";
inline constexpr const char* kInitDbSql = "config/init_db.sql";
inline constexpr const char* kInitDbExternalSql = "config/init_db_external.sql";
inline constexpr const char* kPublicSql = "config/public.sql";
inline constexpr const char* kCamundaSql = "config/camunda.sql";
inline constexpr const char* kServicesLocalJson = "config/services.local.json";
inline constexpr const char* kGeneratedPublicSql = "config/sql/public.sql";
inline constexpr const char* kMigrationsPublic = "migrations/public";  // release folders like 2025.07.1.3
inline constexpr const char* kGeneratePublicSqlScript = "scripts/generate-public-sql.sh";
inline constexpr const char* kSetupKeycloakScript = "scripts/setup-keycloak.sh";
inline constexpr const char* kUpdateWebOriginsScript = "scripts/update-web-origins.sh";
inline constexpr const char* kTemplateDockerfile = "template/Dockerfile";

// Compose services the installer names.
inline constexpr const char* kPostgres = "postgres";
inline constexpr const char* kKeycloak = "keycloak";
inline constexpr const char* kMinio = "minio";
inline constexpr const char* kMinioInit = "minio-init";
inline constexpr const char* kMailpit = "mailpit";
inline constexpr const char* kRedis = "redis";
inline constexpr const char* kNginx = "nginx";
inline constexpr const char* kTools = "tools";
inline constexpr const char* kTenant = "tenant";

// Container facts.
inline constexpr const char* kPostgresSuperuser = "postgres";
inline constexpr const char* kToolsWorkMount = "/work";  // the working folder inside tools
inline constexpr const char* kKeycloakInternalUrl = "http://keycloak:8080/sso";
inline constexpr const char* kDockerHostAlias = "host.docker.internal";  // the host, seen from containers

// The compose file can serve local HTTPS when it mentions this key.
inline constexpr const char* kLocalTlsMarker = "NGINX_PUBLIC_TARGET";

// A release folder name such as 2025.07.1.3 (RE2 syntax, whole name).
inline constexpr const char* kDatedReleasePattern = R"(^\d{4}\.\d{2}\.\d+\.\d+$)";
bool is_dated_release_name(std::string_view name);

// Whether `dir` holds an installation (its .env.example exists).
bool holds_installation(const std::string& dir);
// Whether the compose file of `dir` can be read and mentions kLocalTlsMarker.
bool compose_supports_local_tls(const std::string& dir);

}  // namespace tandaru::installer::release
