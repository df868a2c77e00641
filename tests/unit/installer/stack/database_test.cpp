/*
 * Checks the postgres steps of an installer against a runner that records commands, so the tests
 * can compare exact docker argument lists, printed text and error messages. A test builds an
 * InstallerFixture, sets the runner's exit code or respond callback, and passes f.s() to the
 * function under test. Without further setup the steps address the postgres service of the compose
 * project. external() switches the session to a database elsewhere, reached by psql in the tools
 * container, and has to be called before the step. Files that the steps read or write lie under
 * f.dir.
 */
#include "installer/stack/database.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "installer/stack/external_services.hpp"
#include "unit/installer/fixture.hpp"

namespace tandaru::installer {
namespace {

using namespace std::chrono_literals;
using testing::InstallerFixture;

// Fails every pg_isready until call `ready_on` (0: never).
void ready_on_call(InstallerFixture& f, int ready_on) {
  // Held by shared_ptr because the callback outlives this function, and copies of it must go on
  // counting from the same number.
  auto calls = std::make_shared<int>(0);
  f.runner->respond = [calls, ready_on](const Command&) {
    ProcessResult r;
    // Calls count from 1, so ready_on 3 gives exit codes 2, 2, 0 and after that 2 again. The value
    // 0 is never matched.
    r.exit_code = ++*calls == ready_on ? 0 : 2;
    return r;
  };
}

// Attempts fall at 0, 2, 4 ... 58 seconds on the fixture's clock, which makes 30. At 60 the
// deadline has come and no further command is run.
TEST(WaitPostgresReady, RetriesEveryTwoSecondsForSixtySeconds) {
  struct Case {
    int ready_on;
    size_t attempts;
    bool ok;
  } cases[] = {{1, 1, true}, {3, 3, true}, {0, 30, false}};
  for (const auto& c : cases) {
    InstallerFixture f;
    ready_on_call(f, c.ready_on);
    auto st = wait_postgres_ready(f.s());
    EXPECT_EQ(bool(st), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "timeout: postgres not ready after 60 seconds");
    }
    // ASSERT and not EXPECT, since commands[0] is read below and must exist.
    ASSERT_EQ(f.runner->commands.size(), c.attempts);
    EXPECT_EQ(f.runner->commands[0].args,
              (std::vector<std::string>{"compose", "exec", "-T", "postgres", "pg_isready", "-U", "postgres"}));
    EXPECT_EQ(f.out.str(), "Waiting for postgres to be ready...\n");
  }

  // An attempt that starts just before the deadline still runs.
  InstallerFixture f;
  ready_on_call(f, 0);
  // The first sleep takes the clock to 59.999 s, so a second attempt runs. The next takes it to
  // 119.998 s, past the deadline, and the wait ends with two commands.
  f.s().seams.sleep = [&f](std::chrono::milliseconds) { f.clock.advance(59999ms); };
  EXPECT_FALSE(wait_postgres_ready(f.s()));
  EXPECT_EQ(f.runner->commands.size(), 2u);
}

TEST(StartPostgres, UpThenWaitAndAFailedUpStops) {
  InstallerFixture f;
  ASSERT_TRUE(start_postgres(f.s()));
  // One compose up and one pg_isready, which succeeds at once because the runner reports success
  // unless told otherwise.
  ASSERT_EQ(f.runner->commands.size(), 2u);
  EXPECT_EQ(f.runner->commands[0].args, (std::vector<std::string>{"compose", "up", "-d", "postgres"}));
  EXPECT_EQ(f.runner->commands[0].cwd, f.dir.path());
  EXPECT_EQ(f.runner->commands[0].out, Stream::kInherit);

  InstallerFixture g;
  // The code applies to whichever command runs. A single recorded command shows that pg_isready
  // was not tried, and the message belongs to compose up, not to the 60 second timeout.
  g.runner->exit_code = 1;
  EXPECT_EQ(start_postgres(g.s()).error().message(), "exit status 1");
  EXPECT_EQ(g.runner->commands.size(), 1u);
}

TEST(DbInitialized, AskedOnceAndCached) {
  InstallerFixture f;
  f.runner->respond = [](const Command&) {
    ProcessResult r;
    // The blank and the newline around the digit must not keep the answer from being read as yes.
    r.out = " 1\n";
    return r;
  };
  EXPECT_EQ(db_initialized(f.s()).value_or(false), true);
  // Without the callback the runner no longer answers 1, so a true result and an unchanged command
  // count both show that the stored answer was used.
  f.runner->respond = nullptr;
  EXPECT_EQ(db_initialized(f.s()).value_or(false), true);
  ASSERT_EQ(f.runner->commands.size(), 1u);
  EXPECT_EQ(f.runner->commands[0].args,
            (std::vector<std::string>{"compose", "exec", "-T", "postgres", "psql", "-U", "postgres", "-tAc",
                                      "SELECT 1 FROM pg_database WHERE datname = 'keycloak_db'"}));

  // A failure is the check's error and is not kept.
  InstallerFixture g;
  g.runner->exit_code = 2;
  EXPECT_EQ(db_initialized(g.s()).error().message(), "exit status 2");
  g.runner->exit_code = 0;
  // Success without a row means the database is absent. The value_or fallback is the opposite of
  // the expected value, here and above, so an error cannot pass for an answer.
  EXPECT_EQ(db_initialized(g.s()).value_or(true), false);
}

// Puts the session in external mode. The host is the one containers use, because psql runs in the
// tools container. The space and the quote in the password would expose any quoting or splitting
// on the way to docker.
void external(InstallerFixture& f) {
  f.s().modes.database_external = true;
  f.s().db_host_for_containers = "db.internal";
  f.s().options.db_port = "5433";
  f.s().options.db_user = "app";
  f.s().options.db_password = "pa ss'word";
  f.s().options.db_name = "app_db";
  f.s().options.db_keycloak_name = "kc_db";
}

TEST(ExternalPsql, PasswordOnlyInDockersEnvironment) {
  InstallerFixture f;
  external(f);
  // Both calls must yield the same command: loading the camunda script amounts to psql_file on the
  // app database. The path is given under /config and appears under /work/config in the tools
  // container.
  ASSERT_TRUE(psql_file(f.s(), "app_db", "/config/camunda.sql"));
  ASSERT_TRUE(load_camunda_sql(f.s()));
  ASSERT_EQ(f.runner->commands.size(), 2u);
  for (const auto& cmd : f.runner->commands) {
    EXPECT_EQ(cmd.program, "docker");
    // "-e PGPASSWORD" without a value makes docker copy the variable from its own environment,
    // which cmd.env sets. The password thus stays out of the argument list, which other processes
    // can read.
    EXPECT_EQ(cmd.args, (std::vector<std::string>{"compose", "run",
                                                  "--rm",    "-T",
                                                  "-e",      "PGPASSWORD",
                                                  "tools",   "psql",
                                                  "-h",      "db.internal",
                                                  "-p",      "5433",
                                                  "-U",      "app",
                                                  "-d",      "app_db",
                                                  "-v",      "ON_ERROR_STOP=1",
                                                  "-f",      "/work/config/camunda.sql"}));
    EXPECT_EQ(cmd.env, (std::map<std::string, std::string>{{"PGPASSWORD", "pa ss'word"}}));
    EXPECT_EQ(cmd.out, Stream::kInherit);
  }
}

TEST(ExternalPsql, InitDbLoadsTheRewrittenScriptAndPlainNamesOnly) {
  InstallerFixture f;
  external(f);
  test::write_file(f.dir / "config/init_db.sql", "CREATE DATABASE tandaru_db;\n");
  ASSERT_TRUE(init_db(f.s()));
  // The look for a half-initialised app database, then the script.
  ASSERT_EQ(f.runner->commands.size(), 2u);
  EXPECT_EQ(f.runner->commands[0].args.back(),
            "SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database WHERE datname IN ('app_db', 'kc_db')");
  const auto& args = f.runner->commands[1].args;
  // Skips the 14 arguments from "compose" to the user name, spelled out in the test above. The
  // connection goes to the postgres database because the script itself creates the app databases.
  EXPECT_EQ(
      std::vector<std::string>(args.begin() + 14, args.end()),
      (std::vector<std::string>{"-d", "postgres", "-v", "ON_ERROR_STOP=1", "-f", "/work/config/init_db_external.sql"}));

  // psql reads a -d value holding "=" or a URI as connection settings.
  for (const char* name : {"app host=10.0.0.9", "postgresql://u@h/db", "1db", ""}) {
    InstallerFixture g;
    external(g);
    g.s().options.db_name = name;
    auto st = load_camunda_sql(g.s());
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().message(), "database name \"" + std::string(name) +
                                        "\" refused: only ASCII letters, digits and underscores, not beginning "
                                        "with a digit");
    // The name is refused before docker is started at all.
    EXPECT_TRUE(g.runner->commands.empty());
  }
}

TEST(ExternalInitSql, ReplacesNamesAndGrantsInOnePass) {
  InstallerFixture f;
  external(f);
  f.s().options.db_name = "my_keycloak_db_app";  // a replacement is not rewritten again
  test::write_file(f.dir / "config/init_db.sql",
                   "CREATE DATABASE tandaru_db;\nCREATE DATABASE keycloak_db;\n"
                   "GRANT ALL PRIVILEGES ON DATABASE tandaru_db TO postgres;\n"
                   "GRANT ALL PRIVILEGES ON DATABASE keycloak_db TO postgres;\n"
                   "COMMENT ON DATABASE tandaru_dbx IS 'old_keycloak_dbs';\nALTER ROLE postgres SET a = 1;\n");
  // An output file left from an earlier run must be replaced whole, neither kept nor appended to.
  test::write_file(f.dir / "config/init_db_external.sql", "stale");
  // Two replacements in a row would turn tandaru_db into my_keycloak_db_app and then into
  // my_kc_db_app. The expected text keeps the first form.
  auto path = write_external_init_sql(f.s());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, "config/init_db_external.sql");
  // Database names are replaced as plain substrings, so tandaru_dbx becomes my_keycloak_db_appx
  // and the quoted old_keycloak_dbs becomes old_kc_dbs. The role postgres gives way to app in the
  // grants alone; ALTER ROLE postgres stays.
  EXPECT_EQ(test::read_file(f.dir / "config/init_db_external.sql"),
            "CREATE DATABASE my_keycloak_db_app;\nCREATE DATABASE kc_db;\n"
            "GRANT ALL PRIVILEGES ON DATABASE my_keycloak_db_app TO app;\n"
            "GRANT ALL PRIVILEGES ON DATABASE kc_db TO app;\n"
            "COMMENT ON DATABASE my_keycloak_db_appx IS 'old_kc_dbs';\nALTER ROLE postgres SET a = 1;\n");
  EXPECT_EQ(test::file_mode(f.dir / "config/init_db_external.sql"), 0644);
}

TEST(ExternalInitSql, RefusesNamesThatAreNotPlainAndAMissingScript) {
  struct Case {
    // Pointer to member: a row names the one option it overwrites, while external() supplies valid
    // values for the rest.
    std::string Options::*field;
    std::string value;
  } cases[] = {
      {&Options::db_name, "app; DROP DATABASE x"},
      {&Options::db_keycloak_name, "9kc"},
      {&Options::db_user, "u-ser"},
      {&Options::db_user, "\u00e9l\u00e8ve"},
  };
  for (const auto& c : cases) {
    InstallerFixture f;
    external(f);
    f.s().options.*c.field = c.value;
    // The source script exists here, so the failure has to come from the name.
    test::write_file(f.dir / "config/init_db.sql", "CREATE DATABASE tandaru_db;\n");
    auto path = write_external_init_sql(f.s());
    ASSERT_FALSE(path) << c.value;
    EXPECT_NE(path.error().message().find(c.value), std::string::npos) << path.error().message();
    EXPECT_FALSE(std::filesystem::exists(f.dir / "config/init_db_external.sql"));
    // The step stops before psql runs.
    EXPECT_FALSE(init_db(f.s()));
    EXPECT_TRUE(f.runner->commands.empty());
  }
  InstallerFixture f;
  external(f);
  // All names are valid this time, but config/init_db.sql was not written, which must be an error
  // too.
  EXPECT_FALSE(write_external_init_sql(f.s()));
}

TEST(LoadPublicSql, PrebuiltWithoutTheGeneratorElseGenerateThenLoad) {
  InstallerFixture f;
  ASSERT_TRUE(load_public_sql(f.s()));
  EXPECT_EQ(f.out.str(),
            "The repository does not ship scripts/generate-public-sql.sh yet - loading the pre-built "
            "config/public.sql.\n");
  ASSERT_EQ(f.runner->commands.size(), 1u);
  EXPECT_EQ(f.runner->commands[0].args,
            (std::vector<std::string>{"compose", "exec", "-T", "postgres", "psql", "-U", "postgres", "-d", "tandaru_db",
                                      "-v", "ON_ERROR_STOP=1", "-f", "/config/public.sql"}));

  InstallerFixture g;
  // The presence of this file is what selects the generating branch.
  test::write_file(g.dir / "scripts/generate-public-sql.sh", "exit 0\n");
  ASSERT_TRUE(load_public_sql(g.s()));
  EXPECT_EQ(g.out.str(), "Generating config/sql/public.sql from the migration files...\n");
  ASSERT_EQ(g.runner->commands.size(), 2u);
  EXPECT_EQ(g.runner->commands[0].args, (std::vector<std::string>{"compose", "run", "--rm", "-T", "tools", "bash",
                                                                  "scripts/generate-public-sql.sh"}));
  // The script path is the last psql argument. A generated script is loaded from config/sql/, the
  // pre-built one from config/.
  EXPECT_EQ(g.runner->commands[1].args.back(), "/config/sql/public.sql");

  // A failing generator stops the step before anything is loaded.
  InstallerFixture h;
  test::write_file(h.dir / "scripts/generate-public-sql.sh", "exit 3\n");
  // The status in the message comes from this setting of the runner.
  h.runner->exit_code = 3;
  EXPECT_EQ(load_public_sql(h.s()).error().message(), "generate-public-sql.sh failed: exit status 3");
  EXPECT_EQ(h.runner->commands.size(), 1u);
}

TEST(Database, PlainIdentifiers) {
  for (const char* ok : {"tandaru_db", "_x", "K9"}) EXPECT_TRUE(plain_identifier(ok)) << ok;
  // Covers the empty string, a leading digit, punctuation, a blank, and a letter outside ASCII.
  for (const char* bad : {"", "9db", "a-b", "db name", "a;drop", "host=x", "d\u00e9"}) {
    EXPECT_FALSE(plain_identifier(bad)) << bad;
  }
}

}  // namespace
}  // namespace tandaru::installer
