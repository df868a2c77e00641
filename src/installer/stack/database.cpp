/*
 * Prepares the databases, either in the stack's own postgres container or on an external server.
 * The database_external flag picks the path: local commands run psql inside the postgres
 * container, external ones run it in a temporary tools container with the password in the
 * environment. Initialisation first deals with what an earlier, interrupted run left behind, then
 * runs the creation script; the schema files are loaded into the app database, which must exist by
 * then. Whether the databases exist is looked up once and kept in the session.
 */
#include "installer/stack/database.hpp"

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/term.hpp"
#include "base/text.hpp"
#include "installer/core/session.hpp"
#include "installer/workdir/release_contract.hpp"

namespace tandaru::installer {

namespace {

using namespace std::chrono_literals;

constexpr const char* kPgvectorInstallUrl = "https://github.com/pgvector/pgvector#installation";
constexpr auto kReadyTimeout = 60s;
constexpr auto kReadyInterval = 2s;

// The app database: fixed when local, --db-name when external.
std::string app_database(const Session& s) {
  return s.modes.database_external ? s.options.db_name : std::string(kLocalAppDatabase);
}

// The identity-provider database: fixed when local, --db-keycloak-name when
// external.
std::string keycloak_database(const Session& s) {
  return s.modes.database_external ? s.options.db_keycloak_name : std::string(kLocalKeycloakDatabase);
}

// Goes with the bare -e PGPASSWORD in external_psql_args: compose takes the value from its own
// environment, which keeps the password off the command line.
EnvMap password_env(const Session& s) { return {{"PGPASSWORD", s.options.db_password}}; }

// `value` as an SQL string literal, every single quote doubled.
std::string sql_literal(const std::string& value) {
  // The value a'b comes out as 'a''b'.
  std::string out = "'";
  for (char c : value) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// psql of the local postgres container as its superuser.
std::vector<std::string> local_psql(std::initializer_list<std::string> rest) {
  std::vector<std::string> args{"exec", "-T", release::kPostgres, "psql", "-U", release::kPostgresSuperuser};
  args.insert(args.end(), rest);
  return args;
}

// A release file under config/ as the postgres container sees it
// ("/config/..."); the tools container sees it below /work.
std::string in_container(const char* release_path) { return std::string("/") + release_path; }

// run_cmd is given the docker program, so its arguments must begin with compose, while
// compose_output is called without that word. The argument builders leave it out so that both can
// use them.
std::vector<std::string> with_compose(std::vector<std::string> args) {
  args.insert(args.begin(), "compose");
  return args;
}

// A one-command query against the maintenance database; the trimmed output.
Result<std::string> query_maintenance_db(Session& s, const std::string& query) {
  // The -t and -A options strip headers and padding, so a SELECT 1 query answers with a bare 1
  // when a row matches and with nothing when none does.
  docker::Captured r;
  if (s.modes.database_external) {
    auto args = external_psql_args(s, kMaintenanceDatabase, {"-tAc", query});
    if (!args) return args.error();
    r = compose_output(s, *args, password_env(s));
  } else {
    r = compose_output(s, local_psql({"-tAc", query}));
  }
  if (!r.status) return r.status.error();
  return text::trim_space(r.out);
}

}  // namespace

Status start_postgres(Session& s) {
  Status st = run_cmd(s, s.workdir(), docker::kProgram, {"compose", "up", "-d", release::kPostgres});
  if (!st) return st;
  return wait_postgres_ready(s);
}

// Probes until pg_isready succeeds, with a pause after each failure. Any failure counts as not
// ready yet, whatever its cause, so it shows up only as the timeout. The clock and the sleep both
// come from the session's seams.
Status wait_postgres_ready(Session& s) {
  s.term.infof("Waiting for postgres to be ready...\n");
  const auto deadline = s.seams.now() + kReadyTimeout;
  while (s.seams.now() < deadline) {
    auto r = compose_output(s, {"exec", "-T", release::kPostgres, "pg_isready", "-U", release::kPostgresSuperuser});
    if (r.status) return {};
    s.seams.sleep(kReadyInterval);
  }
  return fail("timeout: postgres not ready after 60 seconds");
}

// Looks for the identity provider's database because the script creates it after the app database;
// the app database alone could be left from a run that stopped between the two. Either answer is
// stored and reused, but a failed query is not, so the next call asks again.
Result<bool> db_initialized(Session& s) {
  if (s.db_initialized) return *s.db_initialized;
  auto out = query_maintenance_db(s, "SELECT 1 FROM pg_database WHERE datname = " + sql_literal(keycloak_database(s)));
  if (!out) return out.error();
  s.db_initialized = *out == "1";
  return *s.db_initialized;
}

// Only builds the arguments; the caller runs them. The name is checked because psql reads a -d
// value containing = as a connection string, which could change more than the database.
Result<std::vector<std::string>> external_psql_args(const Session& s, const std::string& database,
                                                    const std::vector<std::string>& action) {
  if (!plain_identifier(database)) {
    return fail(
        fmt::format("database name {} refused: only ASCII letters, digits and underscores, not beginning with a digit",
                    text::quote(database)));
  }
  // ON_ERROR_STOP makes psql fail at the first SQL error; otherwise a script would run on past
  // errors and still report success.
  std::vector<std::string> args{"run",
                                "--rm",
                                "-T",
                                "-e",
                                "PGPASSWORD",
                                release::kTools,
                                "psql",
                                "-h",
                                s.db_host_for_containers,
                                "-p",
                                s.options.db_port,
                                "-U",
                                s.options.db_user,
                                "-d",
                                database,
                                "-v",
                                "ON_ERROR_STOP=1"};
  args.insert(args.end(), action.begin(), action.end());
  return args;
}

// The file is given as the postgres container sees it, /config/...; for the tools container its
// mount point is put in front.
Status psql_file(Session& s, const std::string& database, const std::string& file) {
  if (!s.modes.database_external) {
    return run_cmd(s, s.workdir(), docker::kProgram,
                   with_compose(local_psql({"-d", database, "-v", "ON_ERROR_STOP=1", "-f", file})));
  }
  auto args = external_psql_args(s, database, {"-f", release::kToolsWorkMount + file});
  if (!args) return args.error();
  return run_cmd(s, s.workdir(), docker::kProgram, with_compose(*args), password_env(s));
}

// The query returns whichever of the two names exist, sorted and joined with a comma: none, either
// one, or both. Only the app name alone leads on; the other cases succeed without touching
// anything. From there an external server or a database with relations gives an error, and an
// empty local database is dropped.
Status clear_half_initialised_db(Session& s) {
  const std::string app = app_database(s);
  const std::string keycloak = keycloak_database(s);
  auto present = query_maintenance_db(s,
                                      "SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database WHERE "
                                      "datname IN (" +
                                          sql_literal(app) + ", " + sql_literal(keycloak) + ")");
  if (!present) return present.error();
  // Only the app database, and not the identity provider's: the script
  // stopped after its first CREATE DATABASE.
  if (*present != app) return {};
  if (s.modes.database_external) {
    return fail(fmt::format(
        "database {0} already exists on the external server, but {1} does not, so the initialisation cannot run (an "
        "earlier \"Init database\" may have stopped half-way). Nothing is dropped on an external server: if {0} "
        "holds nothing you need, drop it there (DROP DATABASE {0};), or else create {1} there yourself, then run "
        "again",
        app, keycloak));
  }
  // Relations of its own in any schema but the system's.
  auto relations = compose_output(
      s, local_psql({"-d", app, "-tAc",
                     "SELECT count(*) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
                     "c.relnamespace WHERE n.nspname <> 'information_schema' AND n.nspname !~ '^pg_'"}));
  if (!relations.status) return relations.status.error();
  // The count covers every kind of relation, views and sequences as well as tables, and anything
  // but 0 stops the drop.
  if (text::trim_space(relations.out) != "0") {
    return fail(fmt::format(
        "database {0} already exists and holds tables, but {1} does not, so the initialisation cannot run. Nothing "
        "was dropped: back up {0} if you need its data, then drop it (docker compose exec postgres psql -U postgres "
        "-c \"DROP DATABASE {0}\") and run again, or create {1} yourself to keep {0} as it is",
        app, keycloak));
  }
  s.term.warnf(
      "Database {} exists without {} and holds no table - an earlier \"Init database\" stopped half-way. Dropping it "
      "and initialising again.\n",
      app, keycloak);
  // Runs without -d app because PostgreSQL cannot drop the database a session is connected to. The
  // name can go in unquoted since it is the fixed local one; the external case has returned above.
  auto dropped = compose_output(s, local_psql({"-tAc", "DROP DATABASE " + app}));
  if (!dropped.status) return dropped.status.error().context("dropping the half-initialised database " + app);
  return {};
}

// Both paths deal with a half-finished run before the script, whose CREATE DATABASE would fail on
// an app database that already exists. Locally the release's script runs as it is; externally a
// rewritten copy does.
Status init_db(Session& s) {
  if (!s.modes.database_external) {
    if (Status st = clear_half_initialised_db(s); !st) return st;
    return psql_file(s, kMaintenanceDatabase, in_container(release::kInitDbSql));
  }
  // The names are checked (and the script written) before anything runs.
  auto script = write_external_init_sql(s);
  if (!script) return script.error();
  auto args =
      external_psql_args(s, kMaintenanceDatabase, {"-f", release::kToolsWorkMount + in_container(script->c_str())});
  if (!args) return args.error();
  if (Status st = clear_half_initialised_db(s); !st) return st;
  return run_cmd(s, s.workdir(), docker::kProgram, with_compose(*args), password_env(s));
}

Status setup_pgvector(Session& s) {
  // pg_available_extensions lists what the server could install, so this tests for the package and
  // creates nothing.
  auto out = query_maintenance_db(s, "SELECT 1 FROM pg_available_extensions WHERE name = 'vector'");
  if (!out) return out.error();
  if (*out != "1") {
    return fail(fmt::format(
        "the external PostgreSQL server does not have the pgvector extension package\npublic.sql needs it - install "
        "pgvector on the server first ({}), then run again",
        kPgvectorInstallUrl));
  }
  s.term.successf("pgvector is available on the external database server.\n");
  return {};
}

// The schema has two sources: the release's own file when the generator script is absent from the
// working folder, else a file that the tools container generates first. Loading starts only if the
// generator succeeded, so a leftover from an earlier run is not loaded in its place.
Status load_public_sql(Session& s) {
  if (!fs::exists(fs::join(s.workdir(), release::kGeneratePublicSqlScript))) {
    s.term.infof(
        "The repository does not ship scripts/generate-public-sql.sh yet - loading the pre-built "
        "config/public.sql.\n");
    return psql_file(s, app_database(s), in_container(release::kPublicSql));
  }
  s.term.infof("Generating config/sql/public.sql from the migration files...\n");
  Status st = run_cmd(s, s.workdir(), docker::kProgram,
                      {"compose", "run", "--rm", "-T", release::kTools, "bash", release::kGeneratePublicSqlScript});
  if (!st) return st.error().wrap("generate-public-sql.sh failed: " + st.error().message());
  return psql_file(s, app_database(s), in_container(release::kGeneratedPublicSql));
}

Status load_camunda_sql(Session& s) { return psql_file(s, app_database(s), in_container(release::kCamundaSql)); }

// db_1 passes, while an empty value, 1db and my-db are refused. The conversion to unsigned char is
// needed because isdigit and isalnum are undefined for negative char values.
bool plain_identifier(const std::string& value) {
  if (value.empty() || std::isdigit(static_cast<unsigned char>(value[0]))) return false;
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// The names go into the SQL text unquoted, so all three are checked before the source script is
// read; a refused name means nothing is written.
Result<std::string> write_external_init_sql(Session& s) {
  const Options& o = s.options;
  for (const std::string* value : {&o.db_name, &o.db_keycloak_name, &o.db_user}) {
    if (!plain_identifier(*value)) {
      return fail(
          fmt::format("{} cannot go into {}: only ASCII letters, digits and underscores, not beginning with a digit",
                      text::quote(*value), release::kInitDbExternalSql));
    }
  }
  auto text = fs::read_file(fs::join(s.workdir(), release::kInitDbSql));
  if (!text) return text.error();
  // One pass over the original text, so a replacement is never rewritten by
  // a later pattern (an app name holding "keycloak_db", say).
  const std::pair<std::string, std::string> patterns[] = {{kLocalAppDatabase, o.db_name},
                                                          {kLocalKeycloakDatabase, o.db_keycloak_name},
                                                          {" TO postgres;", " TO " + o.db_user + ";"}};
  std::string out;
  out.reserve(text->size());
  size_t i = 0;
  while (i < text->size()) {
    bool replaced = false;
    for (const auto& [from, to] : patterns) {
      // A pattern cut short by the end of the text cannot match. With user app1, " TO postgres;"
      // becomes " TO app1;". Where nothing matches, one character is copied, so the scan always
      // moves on.
      if (text->compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += (*text)[i++];
  }
  Status st = fs::write_atomic(fs::join(s.workdir(), release::kInitDbExternalSql), out, 0644);
  if (!st) return st.error();
  // The path is relative to the working folder, the form in_container expects when init_db builds
  // the container's path.
  return std::string(release::kInitDbExternalSql);
}

}  // namespace tandaru::installer
