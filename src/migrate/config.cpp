/*
 * Builds a Runner from layered settings: the optional settings file is read first, then each value
 * is picked, and port, schemas and database name are validated at the end.
 */
#include "migrate/config.hpp"

#include <fmt/format.h>

#include <map>

#include "base/text.hpp"
#include "migrate/env_file.hpp"

namespace tandaru::migrate {

Result<Runner> resolve_migrate_config(const FlagLookup& flag, const Env& env) {
  std::map<std::string, std::string> file;
  // A file that was named but cannot be read is an error, not a reason to use defaults.
  if (std::string path = flag("env-path"); !path.empty()) {
    auto parsed = parse_env_file(path);
    if (!parsed) {
      return parsed.error().context(fmt::format("gagal membaca --env-path {}", path));
    }
    file = std::move(*parsed);
  }

  // Empty counts as not given at each level: with no --port, an empty DB_PORT variable and
  // DB_PORT=5433 in the file, the result is "5433".
  auto pick = [&](const char* flag_name, const char* key, const char* fallback) {
    if (std::string v = flag(flag_name); !v.empty()) return v;
    if (std::string v = env.get(key); !v.empty()) return v;
    if (auto it = file.find(key); it != file.end() && !it->second.empty()) return it->second;
    return std::string(fallback);
  };

  Runner r;
  r.host = pick("host", "DB_HOST", "localhost");
  r.user = pick("user", "DB_USER", "postgres");
  r.password = pick("password", "DB_PASS", "");
  r.db_name = pick("dbname", "DB_NAME", "");
  r.root = pick("path", "MIG_ROOT", "migrations");
  std::string port = pick("port", "DB_PORT", "5432");
  std::string schemas = pick("schemas", "SCHEMAS", "");
  // Recorded before the default is filled in, which would hide whether the user named any.
  r.schemas_named = !schemas.empty();
  if (!r.schemas_named) schemas = "public camunda";

  if (!text::parse_int(port, &r.port)) return fail(fmt::format("port tidak valid: {}", text::quote(port)));
  r.schemas = text::fields(schemas);
  // Reached when the setting holds only blanks, which is not empty enough to draw the default.
  if (r.schemas.empty()) return fail("SCHEMAS kosong");
  if (r.db_name.empty()) return fail("nama database kosong. Set --dbname, env DB_NAME, atau DB_NAME di --env-path");
  return r;
}

}  // namespace tandaru::migrate
