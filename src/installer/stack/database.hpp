#pragma once
// Bringing PostgreSQL to a usable state: start and wait for the local
// container, create the databases and roles, look for pgvector on an
// external server, and load the public and workflow-engine schemas. All SQL
// runs through psql inside a container: the postgres container's for the
// local database, the tools container's for an external one.
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tandaru::installer {

struct Session;

// The local database's fixed names.
inline constexpr const char* kLocalAppDatabase = "tandaru_db";
inline constexpr const char* kLocalKeycloakDatabase = "keycloak_db";
inline constexpr const char* kMaintenanceDatabase = "postgres";

// ASCII letters, digits and underscores, not beginning with a digit: safe to
// place in SQL text and to pass as a database name.
bool plain_identifier(const std::string& value);

// Writes config/init_db_external.sql: config/init_db.sql with the default
// database names replaced by the external ones and its grants to the local
// superuser given to the external user. Returns that relative path. The
// three values go into SQL text as they stand, so each must be a plain
// identifier; nothing is written otherwise.
Result<std::string> write_external_init_sql(Session& s);

// `docker compose up -d postgres`, then wait_postgres_ready.
Status start_postgres(Session& s);
// pg_isready every 2 seconds until it answers or 60 seconds have passed.
Status wait_postgres_ready(Session& s);

// Whether the Keycloak database exists (init_db.sql creates it); asked once
// per run, later calls return the first answer.
Result<bool> db_initialized(Session& s);

// The docker arguments that run psql of the tools container against the
// external server: `compose run --rm -T -e PGPASSWORD tools psql -h .. -p ..
// -U .. -d <database> -v ON_ERROR_STOP=1` and `action`. The password goes
// into docker's environment (external_psql_env), never into the arguments.
// A database name that is not a plain identifier is refused: psql would read
// one holding "=" or a URI as connection settings.
Result<std::vector<std::string>> external_psql_args(const Session& s, const std::string& database,
                                                    const std::vector<std::string>& action);

// Runs `file` (as the postgres container sees it, "/config/...") against
// `database`, on the terminal; the first failing statement fails the run.
Status psql_file(Session& s, const std::string& database, const std::string& file);

// A run of init_db.sql that stopped half-way (Ctrl+C, a failing statement)
// leaves the app database without the identity provider's, and its first
// CREATE DATABASE would fail on every later run. The local container's app
// database is dropped then, when it holds no table of its own, with a
// warning; on an external server, or when it holds tables, nothing is
// dropped and the error names the database and the way on.
Status clear_half_initialised_db(Session& s);
// Creates the databases and roles: clear_half_initialised_db, then
// config/init_db.sql (the external variant on an external server).
Status init_db(Session& s);
Status setup_pgvector(Session& s);
Status load_public_sql(Session& s);
Status load_camunda_sql(Session& s);

}  // namespace tandaru::installer
