// The database and stack steps run for real through the recording docker
// stub: its exec action runs pg_isready, psql and bash on this machine
// against the PostgreSQL of scripts/test.d/postgres.sh, with only the
// variables docker would hand to the container.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "installer/modes/full_install.hpp"
#include "installer/stack/compose_stack.hpp"
#include "installer/stack/database.hpp"
#include "support/pg_test_db.hpp"
#include "support/ports.hpp"
#include "unit/installer/fixture.hpp"

namespace tandaru::installer {
namespace {

using nlohmann::json;
using testing::InstallerFixture;

// Has to equal the project name read from the fixture release's compose file. The old stack is
// listed under it, and with another name it would not count as a conflict.
const char* const kProject = "tandaru-fixture";

// Adds the two matching keys to a copy of the caller's answer. The prefix leaves out "docker", and
// an empty extra gives a rule with no answer of its own.
json rule(const std::vector<std::string>& prefix, json extra = json::object()) {
  extra["program"] = "docker";
  extra["args_prefix"] = prefix;
  return extra;
}

// Free loopback ports for nginx, keycloak and minio.
struct Ports {
  // Kept as text because the ports are sorted, printed and put into docker's filter as text.
  std::string nginx, keycloak, minio;
};

// The published ports as `compose config --format json` gives them.
std::string compose_config(const Ports& p) {
  // The tools service has an environment but no ports, so it adds nothing to the ports that are
  // checked.
  json doc = {{"name", kProject},
              {"services",
               {{"nginx", {{"ports", {{{"target", 80}, {"published", p.nginx}}}}}},
                {"keycloak", {{"ports", {{{"target", 8080}, {"published", p.keycloak}}}}}},
                {"minio", {{"ports", {{{"target", 9000}, {"published", p.minio}}}}}},
                {"tools", {{"environment", {{"DB_PASSWORD", "from-env-file"}}}}}}}};
  return doc.dump();
}

// Which of the two local databases exist, asked before init_db.sql runs.
const char* const kPresentQuery =
    "SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database WHERE datname IN ('tandaru_db', "
    "'keycloak_db')";

// The answer to "config --services". It includes tenant, which is not among the services started
// early, so the pull and the last start can be told apart from that step.
const char* const kServiceList = "keycloak\nmailpit\nminio\nminio-init\nnginx\npostgres\nredis\ntenant\ntools\n";

// Asks again until the three differ, first keycloak against nginx, then minio against both. Equal
// ports would be listed once, and the expected output and docker ps calls count three.
Ports free_ports() {
  Ports p{test::free_loopback_port(), test::free_loopback_port(), test::free_loopback_port()};
  while (p.keycloak == p.nginx) p.keycloak = test::free_loopback_port();
  while (p.minio == p.nginx || p.minio == p.keycloak) p.minio = test::free_loopback_port();
  return p;
}

// A copy of the fixture release in the working folder; docker is the
// recording stub, answering from `rules`.
struct StubbedInstall : InstallerFixture {
  test::PgServer pg;
  // A folder apart from the working one, so the stub's log and script do not mix with the release
  // files.
  test::TempDir stub;

  // Sets up the release copy, then the stub's environment, then the runner that uses it. It ends
  // by putting real functions in place of the fixture's for the stack and database steps. The
  // other steps stay as the fixture made them.
  explicit StubbedInstall(const test::PgServer& server) : pg(server) {
    std::filesystem::copy(std::string(TANDARU_TEST_DATA) + "/installer_release", dir.path(),
                          std::filesystem::copy_options::recursive);
    // The stub's folder comes first in PATH so that "docker" finds the stub, while psql and bash
    // are still found in the system folders behind it. The stub records PGPASSWORD, which lets a
    // test see how the password was passed.
    Env env({{"PATH", std::string(TANDARU_STUB_DIR) + ":/usr/local/bin:/usr/bin:/bin"},
             {"HOME", dir.path()},
             {"TANDARU_STUB_LOG", stub / "calls.jsonl"},
             {"TANDARU_STUB_SCRIPT", stub / "script.json"},
             {"TANDARU_STUB_ENV", "PGPASSWORD"}});
    ctx.runner = std::make_shared<SystemProcessRunner>(env);
    // Step functions not copied from here keep the fixture's version, so a new step that should
    // run for real has to be added to this list.
    StepOps real = default_step_ops();
    StepOps& o = s().ops;
    o.old_stack_gone = real.old_stack_gone;
    o.stop_old_stack = real.stop_old_stack;
    o.check_ports = real.check_ports;
    o.start_postgres = real.start_postgres;
    o.build_tools_image = real.build_tools_image;
    o.db_initialized = real.db_initialized;
    o.init_db = real.init_db;
    o.setup_pgvector = real.setup_pgvector;
    o.load_public_sql = real.load_public_sql;
    o.load_camunda_sql = real.load_camunda_sql;
    o.pull_image = real.pull_image;
    o.start_all = real.start_all;
  }

  // Replaces the whole script file. The call log is left alone, so calls from before and after a
  // change of rules stay in one list.
  void rules(const json& list) { test::write_file(stub / "script.json", json{{"rules", list}}.dump()); }

  // The recorded docker calls.
  std::vector<json> calls() const {
    std::vector<json> recorded;
    // The log holds one JSON object per line and is read from the start each time, so the result
    // covers all runs of this fixture so far. If no call was made and the file does not exist, the
    // result is empty.
    std::ifstream log(stub / "calls.jsonl");
    for (std::string line; std::getline(log, line);) recorded.push_back(json::parse(line));
    return recorded;
  }

  // Runs the install plan; a fresh run asks the "Init database" check again.
  Status run_install() {
    // The check's answer is kept in the session. Left over from the first run, it would make a
    // second run act on the state before the initialisation.
    s().db_initialized.reset();
    // Emptied so that the text compared afterwards belongs to this run alone.
    out.str("");
    auto steps = install_steps(s());
    const int total = static_cast<int>(steps.size());
    for (int i = 0; i < total; ++i) {
      // Steps are numbered from 1 in the output, hence i + 1. The first failure is returned at
      // once and the later steps do not run.
      Status st = run_step(s(), i + 1, total, steps[static_cast<size_t>(i)]);
      if (!st) return st;
    }
    return {};
  }

  // A step-by-step run prints psql's own output to the test's output.
  void external_database(const test::TestRole& role, const std::string& app, const std::string& keycloak) {
    // Sets this one flag and leaves the others, so a test that assigns the whole set of modes must
    // do so before calling this.
    s().modes.database_external = true;
    // The host name that psql is given with -h, as the expected command in the external test
    // shows.
    s().db_host_for_containers = "host.docker.internal";
    s().options.db_port = pg.port;
    s().options.db_user = role.name();
    s().options.db_password = role.password();
    s().options.db_name = app;
    s().options.db_keycloak_name = keycloak;
  }
};

// Turns the recorded list into strings for a direct comparison. The program name is not in it: the
// first entry is "compose" or "ps".
std::vector<std::string> args_of(const json& call) { return call["args"].get<std::vector<std::string>>(); }

// Looks at the public schema alone. The names are sorted in the query, so the result does not
// depend on the order of creation.
std::string tables(const test::PgServer& pg, const std::string& db) {
  test::PgSession session(pg, db);
  return session.value(
      "SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE schemaname = "
      "'public'");
}

TEST(DatabasePg, AllLocalInstallThroughTheStub) {
  auto pg = test::PgServer::from_env();
  // Without a server in the environment the test fails here and is not skipped.
  ASSERT_TRUE(pg);
  test::LocalDatabases local(*pg);

  StubbedInstall f(*pg);
  const Ports ports = free_ports();
  std::vector<std::string> published{ports.nginx, ports.keycloak, ports.minio};
  // Sorted as text, the order in which the installer prints the ports and asks docker about them.
  std::sort(published.begin(), published.end());
  // The config file lies outside the working folder, which makes this entry an old stack although
  // its name is the own one.
  json old_stack =
      json::array({{{"Name", kProject}, {"Status", "exited(2)"}, {"ConfigFiles", "/srv/old/docker-compose.yml"}}});
  // The first listing goes to the check of step 1 and the second to the stop itself. Later ones
  // are empty, so a second run finds the stack gone. Commands run in the postgres container get
  // the server's address and password from the rule, because their arguments name no host.
  f.rules(json::array({
      rule({"compose", "ls"}, {{"nth", 1}, {"stdout", old_stack.dump()}}),
      rule({"compose", "ls"}, {{"nth", 2}, {"stdout", old_stack.dump()}}),
      rule({"compose", "ls"}, {{"stdout", "[]"}}),
      rule({"compose", "config", "--format", "json"}, {{"stdout", compose_config(ports)}}),
      rule({"compose", "exec"},
           {{"action", "exec"}, {"env", {{"PGHOST", pg->host}, {"PGPORT", pg->port}, {"PGPASSWORD", pg->password}}}}),
      rule({"compose", "run"}, {{"action", "exec"}}),
  }));

  Status st = f.run_install();
  ASSERT_TRUE(st) << st.error().message();
  // Steps without an estimate print their heading alone, and the others end with a "done" line.
  // Step 8 is not skipped, which shows that the check found no keycloak_db on the server.
  EXPECT_EQ(f.out.str(),
            "[1/18] Stop old stack (same name, different folder) (est. ~15 sec)\n"
            "Stopping old stack tandaru-fixture (config: /srv/old/docker-compose.yml)...\n"
            "    done in 0 sec\n"
            "[2/18] Copy .env.example to .env\n"
            "[3/18] Merge new keys from .env.example\n"
            "[4/18] Set TANDARU_VERSION from migrations\n"
            "[5/18] Check port conflicts (est. ~5 sec)\n"
            "All ports free: " +
                published[0] + ", " + published[1] + ", " + published[2] +
                "\n"
                "    done in 0 sec\n"
                "[6/18] Start postgres (est. ~1 min)\n"
                "Waiting for postgres to be ready...\n"
                "    done in 0 sec\n"
                "[7/18] Build tools image (est. ~1 min)\n"
                "    done in 0 sec\n"
                "[8/18] Init database (est. ~10 sec)\n"
                "    done in 0 sec\n"
                "[9/18] Load public schema (est. ~1 min)\n"
                "Generating config/sql/public.sql from the migration files...\n"
                "    done in 0 sec\n"
                "[10/18] Load camunda schema (est. ~30 sec)\n"
                "    done in 0 sec\n"
                "[11/18] Pull Image (est. ~10 min)\n"
                "    done in 0 sec\n"
                "[12/18] Start nginx, keycloak, tools (est. ~1 min)\n"
                "    done in 0 sec\n"
                "[13/18] Setup Keycloak (est. ~2 min)\n"
                "    done in 0 sec\n"
                "[14/18] Generate secrets (tenant encryption, JWT) (est. ~10 sec)\n"
                "    done in 0 sec\n"
                "[15/18] Gateway shared secret (est. ~5 sec)\n"
                "    done in 0 sec\n"
                "[16/18] Update .env\n"
                "[17/18] Start All (est. ~2 min)\n"
                "    done in 0 sec\n"
                "[18/18] Summary\n");

  const std::string fmt_arg = "{{.Names}}\t{{.Label \"com.docker.compose.project\"}}";
  // The order matters as much as the words. Two looks at the server come before init_db.sql: is
  // keycloak_db there, and which of the two databases exist. public.sql is generated before it is
  // loaded. Three services start first, and the whole project follows at the end.
  const std::vector<std::vector<std::string>> want{
      {"compose", "ls", "--all", "--format", "json"},
      {"compose", "ls", "--all", "--format", "json"},
      {"compose", "-p", kProject, "down", "--remove-orphans"},
      {"compose", "config", "--format", "json"},
      {"ps", "--filter", "publish=" + published[0], "--format", fmt_arg},
      {"ps", "--filter", "publish=" + published[1], "--format", fmt_arg},
      {"ps", "--filter", "publish=" + published[2], "--format", fmt_arg},
      {"compose", "up", "-d", "postgres"},
      {"compose", "exec", "-T", "postgres", "pg_isready", "-U", "postgres"},
      {"compose", "build"},
      {"compose", "exec", "-T", "postgres", "psql", "-U", "postgres", "-tAc",
       "SELECT 1 FROM pg_database WHERE datname = 'keycloak_db'"},
      {"compose", "exec", "-T", "postgres", "psql", "-U", "postgres", "-tAc", kPresentQuery},
      {"compose", "exec", "-T", "postgres", "psql", "-U", "postgres", "-d", "postgres", "-v", "ON_ERROR_STOP=1", "-f",
       "/config/init_db.sql"},
      {"compose", "run", "--rm", "-T", "tools", "bash", "scripts/generate-public-sql.sh"},
      {"compose", "exec", "-T", "postgres", "psql", "-U", "postgres", "-d", "tandaru_db", "-v", "ON_ERROR_STOP=1", "-f",
       "/config/sql/public.sql"},
      {"compose", "exec", "-T", "postgres", "psql", "-U", "postgres", "-d", "tandaru_db", "-v", "ON_ERROR_STOP=1", "-f",
       "/config/camunda.sql"},
      {"compose", "pull"},
      {"compose", "up", "-d", "--force-recreate", "nginx", "keycloak", "tools"},
      {"compose", "up", "-d", "--force-recreate", "--remove-orphans"},
  };
  auto calls = f.calls();
  // ASSERT, because the loop below uses the index on both lists and would run past the end of a
  // shorter log.
  ASSERT_EQ(calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(args_of(calls[i]), want[i]) << i;
    // The old stack is stopped from the installer's own folder.
    EXPECT_EQ(calls[i]["cwd"], i == 2 ? std::filesystem::current_path().string() : f.dir.path()) << i;
  }

  test::PgSession admin(*pg, "postgres");
  EXPECT_EQ(admin.value("SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database WHERE datname IN "
                        "('tandaru_db', 'keycloak_db')"),
            "keycloak_db,tandaru_db");
  // In PostgreSQL's notation CTc stands for the CREATE, TEMPORARY and CONNECT rights. The list is
  // null until something is granted, so finding the entry proves that the grant ran.
  EXPECT_NE(admin.value("SELECT datacl::text FROM pg_database WHERE datname = 'keycloak_db'").find("postgres=CTc/"),
            std::string::npos);
  EXPECT_EQ(tables(*pg, "tandaru_db"), "act_ge_property,tenant_settings,tenants");

  // A re-run skips the initialisation and loads both schemas again.
  {
    // The inner block closes this session before the install runs again.
    test::PgSession app(*pg, "tandaru_db");
    // Two of the three tables go and tenants stays. The second run must bring the two back and
    // also cope with a table that already exists.
    app.query("DROP TABLE act_ge_property, tenant_settings");
  }
  st = f.run_install();
  ASSERT_TRUE(st) << st.error().message();
  const std::string again = f.out.str();
  EXPECT_NE(again.find("[1/18] Stop old stack (same name, different folder) (est. ~15 sec) - SKIP (already done)\n"),
            std::string::npos)
      << again;
  // The text runs on into the next heading, so nothing may be printed between the skipped step and
  // step 9. The table list below shows that the schemas were loaded again.
  EXPECT_NE(again.find("[8/18] Init database (est. ~10 sec) - SKIP (already done)\n[9/18] Load public schema"),
            std::string::npos)
      << again;
  EXPECT_EQ(tables(*pg, "tandaru_db"), "act_ge_property,tenant_settings,tenants");
}

TEST(DatabasePg, AllExternalInstallThroughTheStub) {
  auto pg = test::PgServer::from_env();
  ASSERT_TRUE(pg);
  test::TestRole role(*pg);
  // This gives a name and creates no database: the install has to create both, as the owner check
  // further down confirms.
  const std::string app = role.database("tandaru_app");
  const std::string keycloak = role.database("tandaru_kc");

  StubbedInstall f(*pg);
  // Assigned before external_database(), which sets one of these flags itself.
  f.s().modes = {true, true, true, true, true, false};
  f.external_database(role, app, keycloak);
  const Ports ports = free_ports();
  // "-e PGPASSWORD" has no value, so docker takes it from its own environment and the password
  // stays out of the arguments.
  const std::vector<std::string> psql{"compose", "run",
                                      "--rm",    "-T",
                                      "-e",      "PGPASSWORD",
                                      "tools",   "psql",
                                      "-h",      "host.docker.internal",
                                      "-p",      pg->port,
                                      "-U",      role.name(),
                                      "-d",      "postgres",
                                      "-v",      "ON_ERROR_STOP=1"};
  std::vector<std::string> pgvector = psql;
  // The whole query is part of the prefix, so this one question gets a canned answer while the
  // other psql runs reach the server.
  pgvector.insert(pgvector.end(), {"-tAc", "SELECT 1 FROM pg_available_extensions WHERE name = 'vector'"});
  f.rules(json::array({
      rule({"compose", "ls"}, {{"stdout", "[]"}}),
      rule({"compose", "config", "--format", "json"}, {{"stdout", compose_config(ports)}}),
      rule({"compose", "config", "--services"}, {{"stdout", kServiceList}}),
      // pgvector is not packaged here: the stub answers for a server that has it.
      rule(pgvector, {{"stdout", "1\n"}}),
      rule({"compose", "run"}, {{"action", "exec"}}),
  }));

  Status st = f.run_install();
  ASSERT_TRUE(st) << st.error().message();
  // From the 18 steps of a local install two drop out, starting postgres and setting up Keycloak,
  // and the pgvector step is added: 18 - 2 + 1 = 17. Of the three published ports the nginx one
  // alone is checked, because the services behind the other two are external.
  EXPECT_EQ(f.out.str(),
            "[1/17] Stop old stack (same name, different folder) (est. ~15 sec) - SKIP (already done)\n"
            "[2/17] Copy .env.example to .env\n"
            "[3/17] Merge new keys from .env.example\n"
            "[4/17] Set TANDARU_VERSION from migrations\n"
            "[5/17] Check port conflicts (est. ~5 sec)\n"
            "All ports free: " +
                ports.nginx +
                "\n"
                "    done in 0 sec\n"
                "[6/17] Build tools image (est. ~1 min)\n"
                "    done in 0 sec\n"
                "[7/17] Init database (est. ~10 sec)\n"
                "    done in 0 sec\n"
                "[8/17] Setup pgvector (external database) (est. ~10 sec)\n"
                "pgvector is available on the external database server.\n"
                "    done in 0 sec\n"
                "[9/17] Load public schema (est. ~1 min)\n"
                "Generating config/sql/public.sql from the migration files...\n"
                "    done in 0 sec\n"
                "[10/17] Load camunda schema (est. ~30 sec)\n"
                "    done in 0 sec\n"
                "[11/17] Pull Image (est. ~10 min)\n"
                "    done in 0 sec\n"
                "[12/17] Start nginx, tools (est. ~1 min)\n"
                "    done in 0 sec\n"
                "[13/17] Generate secrets (tenant encryption, JWT) (est. ~10 sec)\n"
                "    done in 0 sec\n"
                "[14/17] Gateway shared secret (est. ~5 sec)\n"
                "    done in 0 sec\n"
                "[15/17] Update .env\n"
                "[16/17] Start All (est. ~2 min)\n"
                "    done in 0 sec\n"
                "[17/17] Summary\n");

  // The databases belong to the external user, which also got the grants.
  test::PgSession admin(*pg, "postgres");
  for (const auto& db : {app, keycloak}) {
    EXPECT_EQ(admin.value("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = '" + db + "'"), role.name());
    // Read as "grantee=rights/grantor": the role holds CREATE, TEMPORARY and CONNECT on its own
    // database, granted by itself.
    EXPECT_NE(admin.value("SELECT datacl::text FROM pg_database WHERE datname = '" + db + "'")
                  .find(role.name() + "=CTc/" + role.name()),
              std::string::npos)
        << db;
  }
  EXPECT_EQ(tables(*pg, app), "act_ge_property,tenant_settings,tenants");

  // The password travels only in docker's environment.
  size_t psql_runs = 0;
  std::vector<std::vector<std::string>> stack_runs;
  // Reads the log before the second run further down, so the counts belong to the first install.
  for (const auto& call : f.calls()) {
    auto args = args_of(call);
    for (const auto& a : args) EXPECT_EQ(a.find(role.password()), std::string::npos) << a;
    if (std::find(args.begin(), args.end(), "psql") != args.end()) {
      ++psql_runs;
      // The empty fallback makes a call without the variable fail the comparison and not throw.
      EXPECT_EQ(call["env"].value("PGPASSWORD", ""), role.password());
    } else if (args.size() > 1 && (args[1] == "pull" || args[1] == "up" || args[1] == "stop")) {
      // Collected in call order, so the comparison below also shows that the external services are
      // stopped after the others are up.
      stack_runs.push_back(args);
    }
  }
  EXPECT_EQ(psql_runs, 6u);  // check, half-initialised look, init, pgvector, public, camunda
  // The early start names nginx and tools. The last one adds tenant and --no-deps, because the
  // services it depends on may be external. The pull uses the same list as the last start.
  EXPECT_EQ(stack_runs, (std::vector<std::vector<std::string>>{
                            {"compose", "pull", "nginx", "tenant", "tools"},
                            {"compose", "up", "-d", "--force-recreate", "nginx", "tools"},
                            {"compose", "up", "-d", "--force-recreate", "--no-deps", "nginx", "tenant", "tools"},
                            {"compose", "stop", "keycloak", "mailpit", "minio", "minio-init", "postgres", "redis"},
                        }));

  st = f.run_install();
  ASSERT_TRUE(st) << st.error().message();
  // The first run created the Keycloak database, and its presence is what makes the check skip the
  // step now.
  EXPECT_NE(f.out.str().find("[7/17] Init database (est. ~10 sec) - SKIP (already done)\n"), std::string::npos)
      << f.out.str();
}

TEST(DatabasePg, ExternalServerWithoutPgvectorAndQuotedKeycloakNames) {
  auto pg = test::PgServer::from_env();
  ASSERT_TRUE(pg);
  test::TestRole role(*pg);
  // The name returned is not the bare "kc'x", since the cases below expect that one to be missing
  // while this one exists.
  const std::string keycloak = role.database("kc'x");
  {
    test::PgSession admin(*pg, "postgres");
    // Inside double quotes a single quote is an ordinary character, so the name needs no escaping
    // here.
    admin.query("CREATE DATABASE \"" + keycloak + "\"");
  }

  StubbedInstall f(*pg);
  f.external_database(role, "unused_app", keycloak);
  // There is no canned pgvector answer this time, so the query reaches the test server, which does
  // not have the package.
  f.rules(json::array({rule({"compose", "run"}, {{"action", "exec"}})}));

  auto st = setup_pgvector(f.s());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "the external PostgreSQL server does not have the pgvector extension package\npublic.sql needs it - "
            "install pgvector on the server first (https://github.com/pgvector/pgvector#installation), then run "
            "again");

  // The name is matched literally: its quote cannot end the SQL string.
  struct Case {
    // The last name would make the condition true for any database if it were pasted into the
    // query as it stands, so false shows that it was compared as plain text.
    std::string name;
    bool want;
  } cases[] = {{keycloak, true}, {"kc'x", false}, {"x' OR '1'='1", false}};
  for (const auto& c : cases) {
    // The first case stores true in the session. Without the reset the later names would get that
    // answer and no query would run.
    f.s().db_initialized.reset();
    f.s().options.db_keycloak_name = c.name;
    auto done = db_initialized(f.s());
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(*done, c.want) << c.name;
  }
}

// The rules of an all-local run: psql, pg_isready and bash run for real.
json local_rules(const test::PgServer& pg, const Ports& ports) {
  // The listing is empty from the start, so step 1 is skipped in these runs. The exec rule points
  // psql and pg_isready at the test server through the environment, since their arguments name no
  // host.
  return json::array({
      rule({"compose", "ls"}, {{"stdout", "[]"}}),
      rule({"compose", "config", "--format", "json"}, {{"stdout", compose_config(ports)}}),
      rule({"compose", "exec"},
           {{"action", "exec"}, {"env", {{"PGHOST", pg.host}, {"PGPORT", pg.port}, {"PGPASSWORD", pg.password}}}}),
      rule({"compose", "run"}, {{"action", "exec"}}),
  });
}

// names is put into the query as it is, so the caller supplies the quotes and commas, as in
// "'tandaru_db', 'keycloak_db'". coalesce turns the null that string_agg gives for no match into
// an empty string, which can then be compared.
std::string databases(const test::PgServer& pg, const std::string& names) {
  test::PgSession admin(pg, "postgres");
  return admin.value(
      "SELECT coalesce(string_agg(datname, ',' ORDER BY datname), '') FROM pg_database WHERE datname IN (" + names +
      ")");
}

// init_db.sql stopped after its first CREATE DATABASE (here by a failing
// statement; Ctrl+C leaves the same state): the next run finds the empty
// app database without keycloak_db, drops it, says so, and finishes.
TEST(DatabasePg, AHalfInitialisedLocalDatabaseIsDroppedAndInitialisedAgain) {
  auto pg = test::PgServer::from_env();
  ASSERT_TRUE(pg);
  test::LocalDatabases local(*pg);
  StubbedInstall f(*pg);
  f.rules(local_rules(*pg, free_ports()));
  const std::string script = f.dir / "config/init_db.sql";
  const std::string original = test::read_file(script);
  const size_t second = original.find("CREATE DATABASE keycloak_db;");
  // Guards the two substr calls below, which need a real position to cut at.
  ASSERT_NE(second, std::string::npos);
  // The division by zero lands between the two CREATE DATABASE statements. The first has already
  // taken effect, as PostgreSQL does not run that statement inside a transaction, so tandaru_db
  // stays behind.
  test::write_file(script, original.substr(0, second) + "SELECT 1/0;\n" + original.substr(second));

  Status st = f.run_install();
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix. Exit status 3 is psql's code for a script error
  // under ON_ERROR_STOP, and the error text that follows it is not compared.
  EXPECT_EQ(st.error().message().rfind("step 8 (Init database) failed: exit status 3\n", 0), 0u)
      << st.error().message();
  // ASSERT, because the rest of the test means nothing unless exactly this half-finished state was
  // reached.
  ASSERT_EQ(databases(*pg, "'tandaru_db', 'keycloak_db'"), "tandaru_db");

  // With the intact script back, the second run differs from the first in the leftover database
  // alone.
  test::write_file(script, original);
  st = f.run_install();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_NE(f.out.str().find("[8/18] Init database (est. ~10 sec)\n"
                             "Database tandaru_db exists without keycloak_db and holds no table - an earlier "
                             "\"Init database\" stopped half-way. Dropping it and initialising again.\n"
                             "    done in 0 sec\n"),
            std::string::npos)
      << f.out.str();
  EXPECT_EQ(databases(*pg, "'tandaru_db', 'keycloak_db'"), "keycloak_db,tandaru_db");
  EXPECT_EQ(tables(*pg, "tandaru_db"), "act_ge_property,tenant_settings,tenants");

  // The next run skips the step as before.
  st = f.run_install();
  ASSERT_TRUE(st) << st.error().message();
  // The step is skipped, so the fully initialised database is not taken for a half-finished one
  // and dropped again.
  EXPECT_NE(f.out.str().find("[8/18] Init database (est. ~10 sec) - SKIP (already done)\n"), std::string::npos);
}

// Nothing is dropped that may hold data: a local app database with a table,
// or any app database on an external server. The step stops and says which
// database is in the way and how to go on.
TEST(DatabasePg, AnAppDatabaseWithTablesOrOnAnExternalServerIsNeverDropped) {
  auto pg = test::PgServer::from_env();
  ASSERT_TRUE(pg);
  {
    // This block ends the local part, sessions and fixture included, before the external part
    // begins.
    test::LocalDatabases local(*pg);
    {
      test::PgSession admin(*pg, "postgres");
      admin.query("CREATE DATABASE tandaru_db");
      test::PgSession app(*pg, "tandaru_db");
      // The table lies in a schema of its own, not in public. A look at the public schema alone
      // would find the database empty and drop it.
      app.query("CREATE SCHEMA kept; CREATE TABLE kept.rows (v int); INSERT INTO kept.rows VALUES (7)");
    }
    StubbedInstall f(*pg);
    f.rules(local_rules(*pg, free_ports()));
    Status st = f.run_install();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "step 8 (Init database) failed: database tandaru_db already exists and holds tables, but keycloak_db "
              "does not, so the initialisation cannot run. Nothing was dropped: back up tandaru_db if you need its "
              "data, then drop it (docker compose exec postgres psql -U postgres -c \"DROP DATABASE tandaru_db\") "
              "and run again, or create keycloak_db yourself to keep tandaru_db as it is\n"
              "This command is idempotent \u2014 run it again once the problem is fixed");
    test::PgSession app(*pg, "tandaru_db");
    // The row is read back to prove that the database was neither dropped nor created anew.
    EXPECT_EQ(app.value("SELECT v FROM kept.rows"), "7");
    // keycloak_db is still missing, so the step stopped before the script and did not fail
    // somewhere inside it.
    EXPECT_EQ(databases(*pg, "'keycloak_db'"), "");
  }

  // External: even an empty app database stays.
  test::TestRole role(*pg);
  const std::string app = role.database("tandaru_app");
  const std::string keycloak = role.database("tandaru_kc");
  {
    test::PgSession admin(*pg, "postgres");
    // Empty and owned by the very user the installer logs in as, so neither lack of rights nor
    // content can be the reason it is kept.
    admin.query("CREATE DATABASE " + app + " OWNER " + role.name());
  }
  StubbedInstall f(*pg);
  f.external_database(role, app, keycloak);
  f.rules(json::array({rule({"compose", "run"}, {{"action", "exec"}})}));
  test::write_file(f.dir / "config/init_db.sql",
                   test::read_file(std::string(TANDARU_TEST_DATA) + "/installer_release/config/init_db.sql"));
  // Called directly and not through run_step, so the message has no "step 8" in front and no
  // closing line about running again.
  Status st = init_db(f.s());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "database " + app + " already exists on the external server, but " + keycloak +
                " does not, so the initialisation cannot run (an earlier \"Init database\" may have stopped "
                "half-way). Nothing is dropped on an external server: if " +
                app + " holds nothing you need, drop it there (DROP DATABASE " + app + ";), or else create " +
                keycloak + " there yourself, then run again");
  // The app database is still there, and the Keycloak one was not created.
  EXPECT_EQ(databases(*pg, "'" + app + "', '" + keycloak + "'"), app);
  // Only the look ran, no script.
  for (const auto& call : f.calls()) {
    auto args = args_of(call);
    // A script is passed to psql with -f, as in the expected calls of the local install, so no
    // argument list may contain it.
    EXPECT_EQ(std::find(args.begin(), args.end(), "-f"), args.end()) << call.dump();
  }
}

}  // namespace
}  // namespace tandaru::installer
