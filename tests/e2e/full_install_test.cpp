// A whole local installation through the built tool, from an empty folder:
// the release code comes from a fake distribution site on 127.0.0.1, docker
// is the recording stub (its exec action runs psql, bash and openssl of this
// machine against the PostgreSQL of scripts/test.d/postgres.sh), mkcert is
// Debian's own with a temporary CA folder, and the hosts file is a temp file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/sha256.hpp"
#include "base/zip.hpp"
#include "support/compose_check.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_registry.hpp"
#include "support/pg_test_db.hpp"
#include "support/ports.hpp"
#include "support/pty.hpp"
#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

namespace tandaru::test {
namespace {

namespace sfs = std::filesystem;
using nlohmann::json;

// Shared prefix of the two URLs the site serves, checksums.txt and code.zip. code_downloads()
// compares request paths with the same prefix, so the handlers and the counter stay in step.
constexpr const char* kCodePath = "/brisel-cli/template/code";
// The project name that compose_config() reports. The symlink test puts the same name in its
// compose ls listing, because a running stack has to share the name before the installer needs to
// ask whose it is.
constexpr const char* kProject = "tandaru-fixture";
// Nine names, one per line, as docker compose config --services prints them. The "All 9 ..." texts
// and the service count in the JSON status depend on this number, so a service added here also
// needs a state in healthy_stack_rule().
const char* const kServiceList = "keycloak\nmailpit\nminio\nminio-init\nnginx\npostgres\nredis\ntenant\ntools\n";

// Builds one stub rule for docker calls whose arguments start with the prefix; the rest of the
// object says what the stub does (stdout, stderr, exit, action). The object is taken by value, so
// a caller's own copy stays as it was.
json rule(const std::vector<std::string>& prefix, json extra = json::object()) {
  extra["program"] = "docker";
  extra["args_prefix"] = prefix;
  return extra;
}

// The release folder of tests/data as code.zip, scripts executable.
std::string release_zip(const std::string& root) {
  std::vector<zip::EntrySpec> entries;
  std::vector<sfs::path> files;
  for (const auto& e : sfs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  // Directory iteration has no defined order. Sorting gives the archive a fixed entry order for
  // the same tree, whatever the file system returns.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    zip::EntrySpec spec;
    // Entry names are relative to the release root and use forward slashes, as the ZIP format
    // requires, so unpacking puts the files straight into the working folder.
    spec.name = sfs::relative(f, root).generic_string();
    spec.path = f.string();
    // Octal st_mode values: 0100000 marks a regular file and the last digits are the permissions,
    // so a .sh file gets 0755 and any other file 0644.
    spec.unix_mode = f.extension() == ".sh" ? 0100755 : 0100644;
    entries.push_back(spec);
  }
  auto bytes = zip::write_archive(entries);
  // An ASSERT macro cannot be used in a function that returns a value. A failure is therefore
  // recorded here and the function goes on to return an empty string.
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().message());
  return bytes.value_or("");
}

// Everything one installation needs: the site, the stub's rules and log,
// a CA folder for mkcert, free loopback ports for the published services.
struct Installation {
  // The server's host, port and password, which rules() hands to the stub so that psql run through
  // compose exec reaches the test server.
  PgServer pg;
  // The registry's account record gives the platform owner's e-mail.
  Registry registry{200, R"({"username":"robot","email":"owner@tandaru.test"})"};
  ToolRunner tool;
  TempDir scratch;
  FakeHttpServer site;
  // The handlers read the archive and its checksum text when a request arrives, so a publish()
  // between two runs changes what the next run downloads.
  std::string code_zip;
  std::string checksums;
  // Ports are kept as text because they go unchanged into the compose JSON and into the "publish="
  // filters of docker ps.
  std::string nginx_port = free_loopback_port();
  std::string keycloak_port = free_loopback_port();
  std::string minio_port = free_loopback_port();

  // Sets up the site and the tool's environment but runs nothing. Two draws of a free port can
  // give the same number, so the later ones are drawn again until the three differ; otherwise the
  // expected list of docker ps calls would ask for one port twice. The rules come last because
  // they embed these ports.
  explicit Installation(const PgServer& server) : pg(server) {
    while (keycloak_port == nginx_port) keycloak_port = free_loopback_port();
    while (minio_port == nginx_port || minio_port == keycloak_port) minio_port = free_loopback_port();
    // The handlers capture this, so an Installation has to stay at the address where it was built;
    // a copied or moved one would leave them pointing at the old object.
    site.on("GET", std::string(kCodePath) + "/checksums.txt",
            [this](const httplib::Request&, httplib::Response& res) { res.set_content(checksums, "text/plain"); });
    site.on("GET", std::string(kCodePath) + "/code.zip",
            [this](const httplib::Request&, httplib::Response& res) { res.set_content(code_zip, "application/zip"); });
    // The unchanged fixture is published first, so a test that needs no special release can run
    // the tool right away.
    publish(std::string(TANDARU_TEST_DATA) + "/installer_release");
    sfs::create_directories(scratch / "caroot");
    // docker is the stub; mkcert, openssl, psql and bash are this machine's.
    sfs::create_directories(scratch / "bin");
    // The link carries the plain name docker, which is what a PATH lookup needs.
    sfs::create_symlink(std::string(TANDARU_STUB_DIR) + "/docker", scratch / "bin/docker");
    // The folder with the stub comes first, so it is found before a real docker installed on the
    // machine, while the other programs still resolve to the system folders.
    tool.set_env("PATH", scratch / "bin" + ":/usr/local/bin:/usr/bin:/bin");
    tool.set_env("TANDARU_DIST_URL", site.url());
    tool.set_env("TANDARU_REGISTRY", registry.host());
    tool.set_env("TANDARU_CA_FILE", cert().cert);
    // The log that calls() reads and clear_calls() removes; the next variable names the file that
    // rules() writes. Both paths must match those methods.
    tool.set_env("TANDARU_STUB_LOG", scratch / "calls.jsonl");
    tool.set_env("TANDARU_STUB_SCRIPT", scratch / "rules.json");
    // Names the environment variables whose values are recorded with a call, under "env" in its
    // log entry. The Keycloak test reads the typed admin password there, and the symlink test
    // replaces the list with PWD.
    tool.set_env("TANDARU_STUB_ENV", "PGPASSWORD,KEYCLOAK_ADMIN_PASSWORD");
    // mkcert creates and looks up its CA in this folder, so the certificate check can use the
    // rootCA.pem found here.
    tool.set_env("CAROOT", scratch / "caroot");
    // mkcert installs its CA only into the stores listed here. A name that matches no store keeps
    // the machine's own trust stores unchanged.
    tool.set_env("TRUST_STORES", "none");
    rules();
  }

  // The working folder given to --dir. The constructor creates its neighbours bin and caroot but
  // not this one, so the first run starts without it.
  std::string dir() const { return scratch / "code"; }

  // Replaces the served release. The archive and its checksum are set together because the
  // checksum line, in sha256sum form (64 hex digits, two spaces, file name), has to describe
  // exactly these bytes.
  void publish(const std::string& root) {
    code_zip = release_zip(root);
    checksums = sha256_hex(code_zip) + "  code.zip\n";
  }

  // The answer to docker compose config --format json. Each "ports" value is an array holding one
  // object, hence the extra pair of braces. The published ports are the free ones drawn above, not
  // the 8100 range of .env, so the installer's port check does not depend on what else runs on the
  // machine.
  std::string compose_config() const {
    json doc = {{"name", kProject},
                {"services",
                 {{"nginx", {{"ports", {{{"target", 80}, {"published", nginx_port}}}}}},
                  {"keycloak", {{"ports", {{{"target", 8080}, {"published", keycloak_port}}}}}},
                  {"minio", {{"ports", {{{"target", 9000}, {"published", minio_port}}}}}},
                  {"tools", {{"environment", {{"DB_PASSWORD", "from-env-file"}}}}}}}};
    return doc.dump();
  }

  // Writes the complete rule file, replacing earlier rules, so a test may call it again between
  // runs. A call without arguments brings back the defaults.
  void rules(json extra = json::array()) {
    // The test's own rules go ahead of the defaults, so that a special answer, such as another
    // compose ls listing, comes before the default rule with the same prefix.
    json list = extra;
    for (const json& r : json::array({
             rule({"login"}, {{"stdout", "Login Succeeded\n"}}),
             rule({"compose", "ls"}, {{"stdout", "[]"}}),
             rule({"compose", "config", "--format", "json"}, {{"stdout", compose_config()}}),
             rule({"compose", "config", "--services"}, {{"stdout", kServiceList}}),
             rule({"run", "--rm", "nginx:alpine", "cat"},
                  {{"stdout", read_file("/etc/ssl/certs/ca-certificates.crt")}}),
             rule({"compose", "exec"},
                  {{"action", "exec"},
                   {"env", {{"PGHOST", pg.host}, {"PGPORT", pg.port}, {"PGPASSWORD", pg.password}}}}),
             rule({"compose", "run"}, {{"action", "exec"}}),
         })) {
      list.push_back(r);
    }
    write_file(scratch / "rules.json", json{{"rules", list}}.dump());
  }

  // Reads the stub's log, one JSON object per line, in the order of the calls. A log that does not
  // exist gives an empty list; a line that is not JSON throws and so fails the test.
  std::vector<json> calls() const {
    std::vector<json> recorded;
    std::ifstream log(scratch / "calls.jsonl");
    for (std::string line; std::getline(log, line);) recorded.push_back(json::parse(line));
    return recorded;
  }
  // Removing a log that does not exist is no error, so this may also be called before the first
  // docker call.
  void clear_calls() const { sfs::remove(scratch / "calls.jsonl"); }

  // Runs the build with fixed registry credentials, then the extra arguments. The input is what
  // the prompts read: one line per question, where an empty line takes the default.
  RunResult build(std::vector<std::string> extra = {}, const std::string& input = "") const {
    std::vector<std::string> args{"build-tandaru",     "--dir",          dir(), "--harbor-user", "robot",
                                  "--harbor-password", "harbor-secret-1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return tool.run(args, input);
  }
};

// Every file of a folder with its bytes, for "nothing changed" checks; the
// logs of the runs are left out (each run adds its own).
std::map<std::string, std::string> snapshot(const std::string& root) {
  // Maps each relative path to its content, so comparing two snapshots finds added, removed and
  // changed files at once. Permissions and empty folders are not part of the comparison.
  std::map<std::string, std::string> files;
  for (const auto& e : sfs::recursive_directory_iterator(root)) {
    const std::string rel = sfs::relative(e.path(), root).string();
    if (e.is_regular_file() && !rel.starts_with("logs/")) files[rel] = read_file(e.path().string());
  }
  return files;
}

// The texts of the run logs in `dir`/logs, oldest first, each checked to be
// the owner's alone.
std::vector<std::string> run_logs(const std::string& dir) {
  std::vector<std::string> paths;
  std::error_code ec;
  // With the error code, a folder without logs gives an empty list instead of an exception, and
  // the caller's check on the number of logs reports it.
  for (const auto& e : sfs::directory_iterator(dir + "/logs", ec)) paths.push_back(e.path().string());
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> texts;
  for (const auto& p : paths) {
    EXPECT_EQ(file_mode(p), 0600) << p;
    texts.push_back(read_file(p));
  }
  return texts;
}

// Splits each line at its first equals sign, so base64 padding stays in the value: "KEY=ab=="
// gives KEY with "ab==". Comment lines and lines without an equals sign are skipped, quotes are
// not removed, and the last of two equal keys wins.
std::map<std::string, std::string> env_file(const std::string& path) {
  std::map<std::string, std::string> values;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos && line[0] != '#') values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// Reduces the log entries to their argument lists, without the program name, so that tests can
// compare whole commands and their order.
std::vector<std::vector<std::string>> argvs(const std::vector<json>& calls) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : calls) out.push_back(c["args"].get<std::vector<std::string>>());
  return out;
}

// Text for failure messages only: arguments are joined with spaces and not quoted, so an argument
// that contains a space looks like two.
std::string dump(const std::vector<std::vector<std::string>>& list) {
  std::string out;
  for (const auto& argv : list) {
    for (const auto& a : argv) out += a + " ";
    out += "\n";
  }
  return out;
}

// An empty needle is found in any text, so checks that a secret is absent have to make sure first
// that the secret is not empty.
bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Runs one installation with every default on a fresh folder.
RunResult install_with_defaults(const Installation& inst) {
  // Five toggle answers, then the two secret menus.
  return inst.build({}, "\n\n\n\n\n\n\n");
}

// Every docker call of a fresh all-local installation, in order.
std::vector<std::vector<std::string>> fresh_install_calls(const Installation& inst) {
  // The port check is expected to go through the ports in sorted order. This sorts them as text,
  // which equals numeric order as long as they have the same number of digits.
  std::vector<std::string> published{inst.nginx_port, inst.keycloak_port, inst.minio_port};
  std::sort(published.begin(), published.end());
  // A Go template that prints the container name, a tab and the compose project label. It is one
  // argument that passes through no shell, so its quotes are literal.
  const std::string ps_format = "{{.Names}}\t{{.Label \"com.docker.compose.project\"}}";
  const std::vector<std::string> info{"info", "--format", "{{.ServerVersion}}"};
  const std::vector<std::string> psql{"compose", "exec", "-T", "postgres", "psql", "-U", "postgres"};
  // The head is taken by value, so each use extends a fresh copy and the shared psql prefix stays
  // unchanged.
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Compared as a whole, so an added, dropped or reordered call fails the test. The order carries
  // the dependencies: postgres is up and ready before psql runs, the databases exist before
  // keycloak starts, and the realm is set up before the stack starts as a whole. The five openssl
  // calls draw the tenant key, its IV, the two JWT secrets and the gateway secret.
  return {
      info,
      {"compose", "version"},
      info,
      {"compose", "version"},
      {"login", inst.registry.host(), "-u", "robot", "--password-stdin"},
      {"run", "--rm", "nginx:alpine", "cat", "/etc/ssl/certs/ca-certificates.crt"},
      {"compose", "ls", "--all", "--format", "json"},
      {"compose", "config", "--format", "json"},
      {"ps", "--filter", "publish=" + published[0], "--format", ps_format},
      {"ps", "--filter", "publish=" + published[1], "--format", ps_format},
      {"ps", "--filter", "publish=" + published[2], "--format", ps_format},
      {"compose", "up", "-d", "postgres"},
      {"compose", "exec", "-T", "postgres", "pg_isready", "-U", "postgres"},
      {"compose", "build"},
      with(psql, {"-tAc", "SELECT 1 FROM pg_database WHERE datname = 'keycloak_db'"}),
      with(psql, {"-tAc",
                  "SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database WHERE datname IN ('tandaru_db', "
                  "'keycloak_db')"}),
      with(psql, {"-d", "postgres", "-v", "ON_ERROR_STOP=1", "-f", "/config/init_db.sql"}),
      {"compose", "run", "--rm", "-T", "tools", "bash", "scripts/generate-public-sql.sh"},
      with(psql, {"-d", "tandaru_db", "-v", "ON_ERROR_STOP=1", "-f", "/config/sql/public.sql"}),
      with(psql, {"-d", "tandaru_db", "-v", "ON_ERROR_STOP=1", "-f", "/config/camunda.sql"}),
      {"compose", "pull"},
      {"compose", "up", "-d", "--force-recreate", "nginx", "keycloak", "tools"},
      {"compose", "exec", "-T", "-e", "KEYCLOAK_URL=http://keycloak:8080/sso", "tools", "bash",
       "scripts/setup-keycloak.sh", "--owner-email", "owner@tandaru.test"},
      {"compose", "exec", "-T", "tools", "openssl", "rand", "-base64", "32"},
      {"compose", "exec", "-T", "tools", "openssl", "rand", "-base64", "16"},
      {"compose", "exec", "-T", "tools", "openssl", "rand", "-base64", "32"},
      {"compose", "exec", "-T", "tools", "openssl", "rand", "-base64", "32"},
      {"compose", "exec", "-T", "tools", "openssl", "rand", "-hex", "32"},
      {"compose", "up", "-d", "--force-recreate", "--remove-orphans"},
      {"compose", "ps", "--all", "--format", "json"},
  };
}

// Installs once, then checks in turn the screen output, the docker calls, .env, the places where
// secrets must not appear, and the HTTPS files. After that it runs the tool again on the same
// folder and expects files and hosts entries to stay the same.
TEST(FullInstall, FullInstallFromEmptyFolder) {
  auto pg = PgServer::from_env();
  // The skip returns from the test, so the server details are not dereferenced when none are
  // configured.
  if (!pg) GTEST_SKIP() << "no PostgreSQL (source scripts/test.d/postgres.sh)";
  LocalDatabases local(*pg);
  Installation inst(*pg);

  auto r = install_with_defaults(inst);
  // Stops the test here on failure, since the checks below read files that a finished installation
  // leaves behind.
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string& out = r.out;
  // The Windows port step reports SKIP on this very first run too, because it has nothing to do on
  // this platform.
  for (const char* line : {
           "[1/6] Check prerequisites (docker, harbor login) (est. ~15 sec)\n",
           "[2/6] Download release-tandaru-local (est. ~2 min)\n",
           "[3/6] Setup features (storage, database, keycloak, smtp, redis)\n",
           "[4/6] Register local domains in hosts file (est. ~10 sec)\n",
           "[5/6] Setup local HTTPS (mkcert) (est. ~30 sec)\n",
           "[6/6] Reserve ports 8100-8109 (Windows) (est. ~10 sec) - SKIP (already done)\n",
           "Install: 19 steps for this configuration, estimated ~19 min 15 sec (depends on internet speed; SKIPs make "
           "it shorter).\n",
           "[19/19] Summary\n",
       }) {
    EXPECT_TRUE(has(out, line)) << line << "\n" << out;
  }
  // The duration differs from run to run, so only the text before it is compared.
  EXPECT_TRUE(has(out, "\nTotal build time: ")) << out;

  // The summary's rows, in order, right after the banner.
  EXPECT_TRUE(has(out,
                  "Database        : localhost:8101 (postgres/change-me)\n"
                  "App             : https://tandaru.test:8100\n"
                  "BE              : https://tandaru.test:8100/api/v1\n"
                  "Camunda         : https://tandaru.test:8100/camunda (admin-camunda/HijauDaunnya)\n"
                  "**Required:** Complete the first login to Camunda using the credentials above. This creates the "
                  "initial user account required for other features.\n"
                  "Keycloak        : https://tandaru.test:8100/sso (admin/change-me)\n"
                  "Platform Owner  : owner@tandaru.test/owner-pass-1\n"
                  "**Required:** Save the Platform Owner password now - it is shown only here and never again. "
                  "Keycloak asks for a new one at the first login.\n"
                  "Minio (API)     : https://minio.tandaru.test:8100\n"
                  "Minio (Console) : https://minio.tandaru.test:8100/console (minio/change-me)\n"
                  "Mailpit         : https://tandaru.test:8100/mailpit\n"
                  "Log Viewer      : https://tandaru.test:8100/log (admin-log/HijauDaunnya)\n"
                  "Docs            : https://docs.tandaru.id\n"
                  "API Docs        : https://tandaru.test:8100/studio/apidocs\n"
                  "\nTotal build time: "))
      << out;

  // Read before the second run, which clears the log.
  const auto calls = inst.calls();
  EXPECT_EQ(argvs(calls), fresh_install_calls(inst)) << dump(argvs(calls));
  // The prerequisites are checked before the folder exists; all else runs in it.
  for (size_t i = 5; i < calls.size(); ++i) EXPECT_EQ(calls[i]["cwd"], inst.dir()) << calls[i].dump();

  // .env: the release, local HTTPS, the realm and freshly drawn secrets.
  auto env = env_file(inst.dir() + "/.env");
  // The version comes from the release's migration folders, not from a setting; the --update-db
  // test raises it by adding a folder with a higher version.
  EXPECT_EQ(env["TANDARU_VERSION"], "2025.07.1.3");
  EXPECT_EQ(env["PUBLIC_SCHEME"], "https");
  EXPECT_EQ(env["WS_SCHEME"], "wss");
  // nginx ends TLS itself in a local installation, so the published port leads to 443 in the
  // container. After the move to a public domain the same key is expected to be 80.
  EXPECT_EQ(env["NGINX_PUBLIC_TARGET"], "443");
  EXPECT_EQ(env["KEYCLOAK_REALM"], "tandaru");
  EXPECT_EQ(env["KEYCLOAK_CLIENT"], "onprem");
  // This value is written in the fixture's scripts/setup-keycloak.sh. Finding it in .env shows
  // that the script really ran and that its output was carried over.
  EXPECT_EQ(env["KEYCLOAK_CLIENT_SECRET"], "client-secret-1");
  EXPECT_EQ(env["INTEGRATION_AUTH_CLIENT_ID"], "integration");
  EXPECT_EQ(env["INTEGRATION_AUTH_CLIENT_SECRET"], "integration-secret-1");
  // Base64 writes 4 characters for each started group of 3 bytes: 32 bytes make 11 groups and 44
  // characters, 16 bytes make 6 groups and 24 characters.
  EXPECT_EQ(env["TENANT_SETTINGS_ENCRYPTION_KEY"].size(), 44u);  // base64 of 32 bytes
  EXPECT_EQ(env["TENANT_SETTINGS_ENCRYPTION_IV"].size(), 24u);   // base64 of 16 bytes
  EXPECT_EQ(env["JWT_SECRET"].size(), 44u);
  // Two draws of the same length, so a size check alone would not notice one value stored under
  // both keys.
  EXPECT_NE(env["JWT_SECRET"], env["JWT_REFRESH_SECRET"]);
  // This one is drawn as hex, two characters per byte, so 32 bytes give 64.
  EXPECT_EQ(env["GATEWAY_SHARED_SECRET"].size(), 64u);
  // The digest of the installed archive, with a newline. A later full run that finds the same
  // release reports the code as up to date.
  EXPECT_EQ(read_file(inst.dir() + "/.code.sha256"), sha256_hex(inst.code_zip) + "\n");
  // .env holds the secrets: its owner alone may read it; the other files are shared.
  EXPECT_EQ(file_mode(inst.dir() + "/.env"), 0600);
  EXPECT_EQ(file_mode(inst.dir() + "/.code.sha256"), 0644);
  EXPECT_EQ(file_mode(inst.dir() + "/nginx/tls/tls.conf"), 0644);

  // No secret on any command line, and none printed (the summary shows only
  // the passwords that the user signs in with).
  std::vector<std::string> secrets{"harbor-secret-1", "client-secret-1", "integration-secret-1"};
  // The freshly drawn values are known only after the run, so they are added to the fixed ones
  // from the .env just read.
  for (const char* key : {"TENANT_SETTINGS_ENCRYPTION_KEY", "TENANT_SETTINGS_ENCRYPTION_IV", "JWT_SECRET",
                          "JWT_REFRESH_SECRET", "GATEWAY_SHARED_SECRET"}) {
    secrets.push_back(env[key]);
  }
  for (const auto& secret : secrets) {
    // A key missing from .env reads as an empty string, which has() finds in any text. Stopping
    // here names the real cause instead.
    ASSERT_FALSE(secret.empty());
    EXPECT_FALSE(has(out, secret) || has(r.err, secret)) << secret;
    // Searching the JSON text of the arguments works because hex and base64 characters, the slash
    // included, are written there without escapes.
    for (const auto& call : calls) EXPECT_FALSE(has(call["args"].dump(), secret)) << secret;
  }
  const std::string owner_row = "Platform Owner  : owner@tandaru.test/";
  // The first place where the password appears must be the one inside the owner row; an earlier
  // print would give a smaller position. If neither text is found the check fails as well: npos
  // plus the row's 37 characters wraps to 36, which is not npos.
  EXPECT_EQ(out.find("owner-pass-1"), out.find(owner_row + "owner-pass-1") + owner_row.size());

  // Local HTTPS: the files, and a certificate for both names from mkcert's CA.
  EXPECT_EQ(read_file(inst.tool.hosts_file()),
            "127.0.0.1 localhost\n127.0.0.1 tandaru.test minio.tandaru.test # tandaru-cli\n");
  for (const char* f : {"nginx/tls/tls.conf", "docker-compose.override.yml", "nginx/certs/ca-bundle.pem",
                        "nginx/certs/tandaru-key.pem"}) {
    EXPECT_TRUE(sfs::exists(inst.dir() + "/" + f)) << f;
  }
  // One certificate has to cover both names. openssl checks the chain up to the temporary CA and
  // the host name in the same call.
  for (const char* name : {"tandaru.test", "minio.tandaru.test"}) {
    auto verify = inst.tool.run_program("openssl", {"verify", "-CAfile", inst.scratch / "caroot/rootCA.pem",
                                                    "-verify_hostname", name, inst.dir() + "/nginx/certs/tandaru.pem"});
    EXPECT_EQ(verify.exit_code, 0) << name << verify.out << verify.err;
  }

  // A re-run, signed in as docker login leaves it, finds everything done.
  sfs::create_directories(inst.tool.home() + "/.docker");
  // The stub's login rule only prints a success text, so the test writes the entry that a real
  // docker login leaves. An empty object under the registry's host is enough for the prerequisites
  // step to be skipped.
  write_file(inst.tool.home() + "/.docker/config.json",
             json{{"auths", {{inst.registry.host(), json::object()}}}}.dump());
  // Taken after the first run, so the comparison covers what the second run does to the folder.
  const auto before = snapshot(inst.dir());
  const std::string hosts_before = read_file(inst.tool.hosts_file());
  inst.clear_calls();
  // A second run asks fewer questions than a fresh one. The first empty line answers the menu for
  // an existing installation, whose default keeps the current configuration.
  auto again = inst.build({}, "\n\n\n");
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  for (const char* line : {
           "[1/6] Check prerequisites (docker, harbor login) (est. ~15 sec) - SKIP (already done)\n",
           "[4/6] Register local domains in hosts file (est. ~10 sec) - SKIP (already done)\n",
           "[5/6] Setup local HTTPS (mkcert) (est. ~30 sec) - SKIP (already done)\n",
           "[6/6] Reserve ports 8100-8109 (Windows) (est. ~10 sec) - SKIP (already done)\n",
           "Keeping current configuration (nothing changed), detected from .env:\n",
           "Merge new keys from .env.example - SKIP (already done)\n",
           "Set TANDARU_VERSION from migrations - SKIP (already done)\n",
           "Init database (est. ~10 sec) - SKIP (already done)\n",
       }) {
    EXPECT_TRUE(has(again.out, line)) << line << "\n" << again.out;
  }
  EXPECT_EQ(snapshot(inst.dir()), before);
  EXPECT_EQ(read_file(inst.tool.hosts_file()), hosts_before);
}

// The Keycloak setup created the platform owner, then the stack does not
// start: the password, which no later run can see again, is shown before
// the failure, whose text and status stay as they are.
TEST(FullInstall, TheNewOwnersPasswordOutlivesAFailedStartAll) {
  auto pg = PgServer::from_env();
  if (!pg) GTEST_SKIP() << "no PostgreSQL (source scripts/test.d/postgres.sh)";
  LocalDatabases local(*pg);
  Installation inst(*pg);
  // Fails only Start All. The earlier "compose up -d --force-recreate nginx keycloak tools"
  // differs at its fifth argument, nginx instead of --remove-orphans, so this prefix does not
  // match it and the Keycloak setup still runs.
  inst.rules(json::array({rule({"compose", "up", "-d", "--force-recreate", "--remove-orphans"},
                               {{"stderr", "port is already allocated\n"}, {"exit", 1}})}));
  auto r = install_with_defaults(inst);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // One continuous text, so the order is checked too: the password, then the failure, then the
  // advice to run again, with nothing in between.
  EXPECT_TRUE(has(r.out,
                  "[18/19] Start All (est. ~2 min)\n"
                  "New platform owner owner@tandaru.test created, password: owner-pass-1 (shown once)\n"
                  "step 18 (Start All) failed: exit status 1\n"
                  "This command is idempotent \u2014 run it again once the problem is fixed\n"))
      << r.out;
  // First and last position are the same, so the password is printed once. Two missing results
  // would also be equal; the check above proves that it is there.
  EXPECT_EQ(r.out.find("owner-pass-1"), r.out.rfind("owner-pass-1")) << r.out;
  EXPECT_FALSE(has(r.err, "owner-pass-1"));
}

// An installed folder, signed in as docker login leaves it, and a copy of
// the release to publish changed versions from.
struct Installed {
  Installation inst;
  TempDir release;

  // Runs a complete installation, so each test that builds one starts from a finished folder.
  explicit Installed(const PgServer& pg) : inst(pg) {
    // All five modes given as options: no toggle menu, only the two secret menus.
    auto r = inst.build(
        {"--storage", "local", "--database", "local", "--keycloak", "local", "--smtp", "local", "--redis", "local"},
        "\n\n");
    // Fatal assertions cannot be used in a constructor. A failed installation is recorded here,
    // and the test body still runs afterwards.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "[18/19] Start All (est. ~2 min)\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Storage mode:")) << r.out;
    sfs::create_directories(inst.tool.home() + "/.docker");
    write_file(inst.tool.home() + "/.docker/config.json",
               json{{"auths", {{inst.registry.host(), json::object()}}}}.dump());
    // A copy, so that tests can edit the release without changing the shared test data.
    sfs::copy(std::string(TANDARU_TEST_DATA) + "/installer_release", release.path(), sfs::copy_options::recursive);
    // Counts of docker calls start at the test's own runs. The site's request list is not cleared,
    // so code_downloads() still includes the download of this installation.
    inst.clear_calls();
  }
  // Reads the file again on each call and therefore shows the state after the latest run. A
  // missing key gives an empty string.
  std::string env(const std::string& key) const { return env_file(inst.dir() + "/.env")[key]; }
  // Rewrites .env keys in place, as a user editing the file would.
  void edit_env(const std::map<std::string, std::string>& values) const {
    // Only keys that already have a line are changed; a key without one is not added. The other
    // lines keep their text and order, and a commented "#KEY=" does not match KEY because the hash
    // belongs to the compared name.
    std::istringstream in(read_file(inst.dir() + "/.env"));
    std::string text;
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos && values.count(line.substr(0, eq)))
        line = line.substr(0, eq + 1) + values.at(line.substr(0, eq));
      text += line + "\n";
    }
    write_file(inst.dir() + "/.env", text);
  }
  // Counts from the start of the Installation, so tests compare it with an earlier value rather
  // than with a fixed number.
  size_t code_downloads() const {
    size_t n = 0;
    for (const auto& req : inst.site.requests()) n += req.path == std::string(kCodePath) + "/code.zip";
    return n;
  }
  // Compares the whole argument list, unlike the stub's rules, which match a prefix: counting
  // "compose up -d tenant" does not include a plain "compose up -d".
  size_t count_calls(const std::vector<std::string>& argv) const {
    auto all = argvs(inst.calls());
    return static_cast<size_t>(std::count(all.begin(), all.end(), argv));
  }
};

// The command of the Start All step, which the update modes also use to recreate the containers.
const std::vector<std::string> kStartAll{"compose", "up", "-d", "--force-recreate", "--remove-orphans"};

TEST(FullInstall, UpdateDbLoadsANewReleaseAndRecreatesTenantOnlyOnANewVersion) {
  auto pg = PgServer::from_env();
  if (!pg) GTEST_SKIP() << "no PostgreSQL (source scripts/test.d/postgres.sh)";
  LocalDatabases local(*pg);
  Installed f(*pg);
  // A known starting version; without it the later change to 2025.08.1.1 would prove little.
  ASSERT_EQ(f.env("TANDARU_VERSION"), "2025.07.1.3");

  // A folder with a higher version is all that makes this a new release: it moves TANDARU_VERSION
  // and brings one new table.
  sfs::create_directories(f.release / "migrations/public/2025.08.1.1");
  // The second --update-db gets the same release again, so the statement must not fail when the
  // table already exists.
  write_file(f.release / "migrations/public/2025.08.1.1/0001_release_notes.up.sql",
             "CREATE TABLE IF NOT EXISTS release_notes (id serial PRIMARY KEY);\n");
  f.inst.publish(f.release.path());
  // No input is given, so this also shows that the schema update asks no question.
  auto r = f.inst.build({"--update-db"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Update public schema: 3 steps.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "TANDARU_VERSION changed to 2025.08.1.1 - recreating tenant so it reports the new version.\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "Public schema updated in ")) << r.out;
  EXPECT_EQ(f.env("TANDARU_VERSION"), "2025.08.1.1");
  EXPECT_EQ(f.count_calls({"compose", "up", "-d", "tenant"}), 1u);
  // Asks the real database, because a success message alone would not show that the SQL was
  // loaded.
  PgSession app(*pg, "tandaru_db");
  EXPECT_EQ(app.value("SELECT count(*) FROM pg_tables WHERE tablename = 'release_notes'"), "1");

  // The schema update leaves the stack files to the next full install, so it
  // records no digest: a second run fetches the same release again, with no
  // tenant restart.
  const size_t downloads = f.code_downloads();
  f.inst.clear_calls();
  r = f.inst.build({"--update-db"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Compared with the count before the run, because the list of requests also holds the earlier
  // downloads.
  EXPECT_EQ(f.code_downloads(), downloads + 1);
  EXPECT_EQ(f.count_calls({"compose", "up", "-d", "tenant"}), 0u);
  EXPECT_FALSE(has(r.out, "recreating tenant")) << r.out;
}

TEST(FullInstall, AFullInstallAfterUpdateDbRefreshesTheStackFiles) {
  auto pg = PgServer::from_env();
  if (!pg) GTEST_SKIP() << "no PostgreSQL (source scripts/test.d/postgres.sh)";
  LocalDatabases local(*pg);
  Installed f(*pg);
  const std::string dir = f.inst.dir();
  const std::string old_compose = read_file(dir + "/docker-compose.yml");
  const std::string new_compose = old_compose + "# release 2\n";
  write_file(f.release / "docker-compose.yml", new_compose);
  // Two files change on purpose: this one is taken over by the schema update, while the compose
  // file has to wait for a full install.
  write_file(f.release / "config/public.sql", read_file(f.release / "config/public.sql") + "-- release 2\n");
  f.inst.publish(f.release.path());

  auto r = f.inst.build({"--update-db"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(read_file(dir + "/config/public.sql"), "-- release 2")) << r.out;
  EXPECT_EQ(read_file(dir + "/docker-compose.yml"), old_compose);

  r = f.inst.build({}, "\n\n\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Had the schema update recorded the digest, this run would find the release already installed
  // and leave the old compose file in place.
  EXPECT_FALSE(has(r.out, "Code is already up to date")) << r.out;
  // The backup's name ends in a part that differs between runs, so the compared text stops before
  // it.
  EXPECT_TRUE(has(r.out,
                  "docker-compose.yml replaced with the released version - the previous one is "
                  "docker-compose.yml.backup-"))
      << r.out;
  EXPECT_EQ(read_file(dir + "/docker-compose.yml"), new_compose);
  EXPECT_EQ(read_file(dir + "/.code.sha256"), sha256_hex(f.inst.code_zip) + "\n");

  // Same release, third run: the digest now recorded matches, so there is nothing to refresh.
  r = f.inst.build({}, "\n\n\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Code is already up to date - nothing to refresh.\n")) << r.out;
}

// Files kept by a dotfile manager: .env, the compose file and the nginx
// configuration are links into another folder. A refresh keeps each one's
// old bytes in its backup, and the links stay links.
TEST(FullInstall, LinkedFilesKeepTheirOldContentInTheBackups) {
  auto pg = PgServer::from_env();
  if (!pg) GTEST_SKIP() << "no PostgreSQL (source scripts/test.d/postgres.sh)";
  LocalDatabases local(*pg);
  Installed f(*pg);
  const std::string dir = f.inst.dir();
  const std::string dotfiles = f.inst.scratch / "dotfiles";
  sfs::create_directories(dotfiles);
  std::map<std::string, std::string> old;
  for (const char* name : {".env", "docker-compose.yml", "nginx/nginx.conf"}) {
    // Only the file name is kept, so the targets lie flat in one folder. That works because the
    // three names differ.
    const std::string target = dotfiles + "/" + sfs::path(name).filename().string();
    old[name] = read_file(dir + "/" + name);
    // The real file moves first and the link then takes its place, so the installer finds the same
    // bytes and mode under the old path.
    sfs::rename(dir + "/" + name, target);
    sfs::create_symlink(target, dir + "/" + name);
  }
  // Each linked file has to change in this release, or no backup of it would be expected. For .env
  // the change comes from a new key in .env.example, which the run merges.
  write_file(f.release / "docker-compose.yml", read_file(f.release / "docker-compose.yml") + "# release 2\n");
  write_file(f.release / "nginx/nginx.conf", read_file(f.release / "nginx/nginx.conf") + "# release 2\n");
  write_file(f.release / ".env.example", read_file(f.release / ".env.example") + "RELEASE_2_KEY=on\n");
  f.inst.publish(f.release.path());

  auto r = f.inst.build({}, "\n\n\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const auto& [name, content] : old) {
    const std::string path = dir + "/" + name;
    EXPECT_TRUE(sfs::is_symlink(path)) << name;
    EXPECT_NE(read_file(path), content) << name;
    std::vector<std::string> backups;
    // Looks beside the link and not beside its target, so the backups have to be in the
    // installation's own folder.
    for (const auto& e : sfs::directory_iterator(sfs::path(path).parent_path())) {
      const std::string file = e.path().filename().string();
      // rfind with position 0 tests for a prefix: it tries a match at the start of the name and
      // nowhere else.
      if (file.rfind(sfs::path(name).filename().string() + ".backup-", 0) == 0) backups.push_back(e.path().string());
    }
    // Stops here unless there is exactly one backup, since the checks below use the first element.
    ASSERT_EQ(backups.size(), 1u) << name << "\n" << r.out;
    // A backup that was itself a link would follow the refreshed file and show the new content.
    EXPECT_FALSE(sfs::is_symlink(backups[0])) << name;
    EXPECT_EQ(read_file(backups[0]), content) << name;
    if (std::string(name) == ".env") {
      EXPECT_EQ(file_mode(backups[0]), 0600);
      EXPECT_EQ(file_mode(path), 0600);
    }
  }
  EXPECT_EQ(f.env("RELEASE_2_KEY"), "on");
}

TEST(FullInstall, UpdateImagePullsAndRecreatesWithoutTouchingEnv) {
  auto pg = PgServer::from_env();
  if (!pg) GTEST_SKIP() << "no PostgreSQL (source scripts/test.d/postgres.sh)";
  LocalDatabases local(*pg);
  Installed f(*pg);
  const std::string env_before = read_file(f.inst.dir() + "/.env");

  auto r = f.inst.build({"--update-image"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Update images: 3 steps.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Images updated in ")) << r.out;
  EXPECT_EQ(f.count_calls({"compose", "pull"}), 1u);
  EXPECT_EQ(f.count_calls(kStartAll), 1u);
  // The images are updated without changing a byte of the configuration.
  EXPECT_EQ(read_file(f.inst.dir() + "/.env"), env_before);

  // With storage outside the stack its containers are left out and stopped.
  f.edit_env({{"MINIO_ENDPOINT", "s3.example.test:9000"}});
  f.inst.clear_calls();
  r = f.inst.build({"--update-image"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Checks the exact list of services, so the one-off minio-init has to be named along with minio.
  EXPECT_EQ(f.count_calls({"compose", "stop", "minio", "minio-init"}), 1u) << dump(argvs(f.inst.calls()));
}

TEST(FullInstall, UpdateKeycloakRestartsOnlyForChangedRealmValues) {
  auto pg = PgServer::from_env();
  if (!pg) GTEST_SKIP() << "no PostgreSQL (source scripts/test.d/postgres.sh)";
  LocalDatabases local(*pg);
  Installed f(*pg);

  // The next release's setup script hands out a new client secret.
  const std::string script = f.release / "scripts/setup-keycloak.sh";
  std::string text = read_file(script);
  // 15 is the length of "client-secret-1". If the fixture no longer contained that text, find
  // would return npos and replace would throw, so the test cannot go on with an unchanged script.
  text.replace(text.find("client-secret-1"), 15, "client-secret-2");
  write_file(script, text);
  f.inst.publish(f.release.path());
  auto r = f.inst.build({"--update-keycloak"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Update Keycloak: 4 steps.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Start keycloak, tools")) << r.out;
  // The message names the changed key, while the new value must not appear, as checked further
  // down.
  EXPECT_TRUE(has(r.out, "Changed in .env: KEYCLOAK_CLIENT_SECRET - recreating the containers so they pick them up.\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "New platform owner owner@tandaru.test created, password: owner-pass-1 (shown once)\n"))
      << r.out;
  EXPECT_EQ(f.env("KEYCLOAK_CLIENT_SECRET"), "client-secret-2");
  EXPECT_EQ(f.count_calls(kStartAll), 1u);
  EXPECT_FALSE(has(r.out, "client-secret-2"));

  f.inst.clear_calls();
  // The same script hands out the same values again, so a restart would only interrupt the running
  // stack.
  r = f.inst.build({"--update-keycloak"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Realm values in .env are unchanged - the running containers are left as they are.\n"))
      << r.out;
  EXPECT_EQ(f.count_calls(kStartAll), 0u);

  // An external Keycloak whose admin login is not in .env: asked for this run
  // only, the password only in docker's environment.
  f.edit_env(
      {{"KEYCLOAK_URL", "https://sso.example.test"}, {"KEYCLOAK_ADMIN_USER", ""}, {"KEYCLOAK_ADMIN_PASSWORD", ""}});
  // Read after the edit, so the final comparison shows that the typed login was not stored.
  const std::string env_before = read_file(f.inst.dir() + "/.env");
  f.inst.clear_calls();
  // The empty line takes the default of the question asked before the password; the second line is
  // the password.
  r = f.inst.build({"--update-keycloak"}, "\nkc-admin-typed\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out,
                  "External Keycloak (https://sso.example.test) - admin credentials are missing from .env, "
                  "setup-keycloak.sh needs them to log in.\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "Start tools")) << r.out;
  // Without this flag the loop would also pass if the setup script was not called at all.
  bool script_seen = false;
  for (const auto& call : f.inst.calls()) {
    EXPECT_FALSE(has(call["args"].dump(), "kc-admin-typed")) << call.dump();
    if (has(call["args"].dump(), "setup-keycloak.sh")) {
      script_seen = true;
      // docker's -e with a name and no value copies the variable from docker's own environment.
      // The value is therefore expected there, and the arguments hold only the name.
      EXPECT_EQ(call["env"]["KEYCLOAK_ADMIN_PASSWORD"], "kc-admin-typed") << call.dump();
      // The JSON text has no spaces after commas, so this finds the two arguments only when they
      // stand side by side.
      EXPECT_TRUE(has(call["args"].dump(), R"("-e","KEYCLOAK_ADMIN_PASSWORD")")) << call.dump();
    }
  }
  EXPECT_TRUE(script_seen);
  EXPECT_FALSE(has(r.out + r.err, "kc-admin-typed"));
  EXPECT_EQ(read_file(f.inst.dir() + "/.env"), env_before);
}

TEST(FullInstall, UpdateDomainMovesToAPublicDomainAndAFullRunKeepsIt) {
  auto pg = PgServer::from_env();
  if (!pg) GTEST_SKIP() << "no PostgreSQL (source scripts/test.d/postgres.sh)";
  LocalDatabases local(*pg);
  Installed f(*pg);
  const std::string dir = f.inst.dir();
  // Confirms that the entry is there before the update, so that its absence afterwards means
  // something.
  ASSERT_TRUE(has(read_file(dir + "/docker-compose.yml"), "extra_hosts:"));

  // The MinIO domain prompt takes its default.
  auto r = f.inst.build({"--update-domain", "--domain", "app.example.test", "--port", "8443"}, "\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Update domain: 5 steps.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Web origins synced.\n")) << r.out;
  EXPECT_TRUE(has(r.out,
                  "App             : https://app.example.test:8443\n"
                  "Admin Console   : https://app.example.test:8443/admin\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "Domain updated in ")) << r.out;
  auto env = env_file(dir + "/.env");
  EXPECT_EQ(env["NGINX_DOMAIN"], "app.example.test");
  EXPECT_EQ(env["MINIO_DOMAIN"], "minio.app.example.test");
  EXPECT_EQ(env["PUBLIC_SCHEME"], "https");
  EXPECT_EQ(env["PUBLIC_PORT_SUFFIX"], ":8443");
  EXPECT_EQ(env["WS_SCHEME"], "wss");
  // The local TLS files are switched off by this update, so nginx is reached on its plain port,
  // while the public addresses still use https.
  EXPECT_EQ(env["NGINX_PUBLIC_TARGET"], "80");
  // The files are renamed and not deleted, so the local HTTPS setup is still at hand in the
  // folder.
  for (const char* f_name : {"nginx/tls/tls.conf", "docker-compose.override.yml"}) {
    EXPECT_FALSE(sfs::exists(dir + "/" + f_name)) << f_name;
    EXPECT_TRUE(sfs::exists(dir + "/" + f_name + ".disabled")) << f_name;
  }
  EXPECT_FALSE(has(read_file(dir + "/docker-compose.yml"), "extra_hosts"));
  size_t backups = 0;
  for (const auto& e : sfs::directory_iterator(dir)) {
    // Adds 1 for each name that starts with the prefix, since the comparison converts to 0 or 1.
    backups += e.path().filename().string().rfind("docker-compose.yml.backup-", 0) == 0;
  }
  EXPECT_EQ(backups, 1u);
  // The extra_hosts part was cut out of the compose file, so the result is checked to be a valid
  // one still.
  expect_compose_valid(dir + "/docker-compose.yml");
  EXPECT_EQ(f.count_calls({"compose", "run", "--rm", "-T", "tools", "bash", "scripts/update-web-origins.sh"}), 1u);
  EXPECT_EQ(f.count_calls(kStartAll), 1u);

  // A full run afterwards leaves the public domain alone.
  const std::string hosts = read_file(f.inst.tool.hosts_file());
  // The domain is no longer a local one, so the hosts and mkcert steps have nothing to do and must
  // not bring back what the update removed.
  r = f.inst.build({}, "\n\n\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "[4/6] Register local domains in hosts file (est. ~10 sec) - SKIP (already done)\n")) << r.out;
  EXPECT_TRUE(has(r.out, "[5/6] Setup local HTTPS (mkcert) (est. ~30 sec) - SKIP (already done)\n")) << r.out;
  EXPECT_EQ(read_file(f.inst.tool.hosts_file()), hosts);
  EXPECT_FALSE(has(read_file(dir + "/docker-compose.yml"), "extra_hosts"));

  // The existing-installation menu's third choice leads to the same update.
  r = f.inst.build({"--domain", "other.example.test"}, "3\n\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Update domain: 5 steps.\n")) << r.out;
  EXPECT_EQ(f.env("NGINX_DOMAIN"), "other.example.test");
}

// A working folder reached through a symbolic link: compose lists the
// running stack by its real folder, and the installer still knows it as its
// own (never stopped); every compose call in the folder is told the folder
// by the link in $PWD.
TEST(FullInstall, ADirThroughASymlinkNeverStopsItsOwnStack) {
  auto pg = PgServer::from_env();
  if (!pg) GTEST_SKIP() << "no PostgreSQL (source scripts/test.d/postgres.sh)";
  LocalDatabases local(*pg);
  Installed f(*pg);
  Installation& inst = f.inst;
  // The link points to the parent folder, so link/code and dir() are two spellings of the same
  // folder.
  sfs::create_directory_symlink(inst.scratch.path(), inst.scratch / "link");
  const std::string link = inst.scratch / "link/code";
  // Resolves any links in the temporary path as well; otherwise the comparison with the recorded
  // cwd could fail on a machine whose temporary folder is itself a link.
  const std::string real = sfs::canonical(inst.dir()).string();
  // One running stack with the installer's own project name. Its two compose files are joined by a
  // comma and given by the real path, which differs as text from the --dir value.
  const json listing =
      json::array({{{"Name", kProject},
                    {"Status", "running(9)"},
                    {"ConfigFiles", real + "/docker-compose.yml," + real + "/docker-compose.override.yml"}}});
  inst.rules(json::array({rule({"compose", "ls"}, {{"stdout", listing.dump()}})}));
  inst.tool.set_env("TANDARU_STUB_ENV", "PWD");
  // A wrong value on purpose: if the tool merely passed on the PWD it inherited, the check on the
  // recorded calls would fail.
  inst.tool.set_env("PWD", "/stale/folder/of/the/shell");

  for (int run = 0; run < 2; ++run) {
    inst.clear_calls();
    auto r = inst.tool.run(
        {"build-tandaru", "--dir", link, "--harbor-user", "robot", "--harbor-password", "harbor-secret-1"}, "\n\n\n");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Stop old stack (same name, different folder) (est. ~15 sec) - SKIP (already done)\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "Stopping old stack")) << r.out;
    size_t in_folder = 0;
    for (const auto& call : inst.calls()) {
      const auto args = call["args"].get<std::vector<std::string>>();
      // Searches the whole argument list, so a down call is noticed wherever the word stands.
      EXPECT_EQ(std::find(args.begin(), args.end(), "down"), args.end()) << call.dump();
      // Calls made before the tool enters the folder have another cwd and are left out of the PWD
      // check.
      if (call["cwd"] == real) {
        ++in_folder;
        EXPECT_EQ(call["env"]["PWD"], link) << call.dump();
      }
    }
    // Keeps the loop from passing when hardly any call was made in the folder.
    EXPECT_GT(in_folder, 5u);
  }
}

// Ctrl+C while init_db.sql runs, after its first CREATE DATABASE: the next
// run finds the empty app database without keycloak_db, drops it, says so,
// and finishes. (The release's script pauses between its two databases, so
// the key arrives at that moment.)
TEST(FullInstall, ARunStoppedByCtrlCDuringInitDatabaseFinishesWhenRunAgain) {
  using namespace std::chrono_literals;
  auto pg = PgServer::from_env();
  if (!pg) GTEST_SKIP() << "no PostgreSQL (source scripts/test.d/postgres.sh)";
  LocalDatabases local(*pg);
  Installation inst(*pg);
  TempDir release;
  sfs::copy(std::string(TANDARU_TEST_DATA) + "/installer_release", release.path(), sfs::copy_options::recursive);
  std::string init = read_file(release / "config/init_db.sql");
  // The pause goes between the two CREATE DATABASE statements and gives the test a window of five
  // seconds to press the key. If the marker text were missing, insert would throw.
  init.insert(init.find("CREATE DATABASE keycloak_db;"), "SELECT pg_sleep(5);\n");
  write_file(release / "config/init_db.sql", init);
  inst.publish(release.path());
  const std::vector<std::string> args{
      "build-tandaru",   "--dir",     inst.dir(), "--harbor-user", "robot", "--harbor-password",
      "harbor-secret-1", "--storage", "local",    "--database",    "local", "--keycloak",
      "local",           "--smtp",    "local",    "--redis",       "local"};
  // Connected to the postgres database on purpose: PostgreSQL normally refuses to drop a database
  // while another session uses it, and the second run has to drop tandaru_db.
  PgSession admin(*pg, "postgres");
  // The names are pasted into the query, so callers pass them as a quoted SQL list.
  auto count_databases = [&admin](const std::string& names) {
    return admin.value("SELECT count(*) FROM pg_database WHERE datname IN (" + names + ")");
  };
  {
    auto env = inst.tool.env();
    env["TERM"] = "xterm";
    PtySession pty(TANDARU_BIN, args, env);
    // Both menus end in the same prompt. Waiting for the first and then the second occurrence
    // keeps the second Enter from being sent while only the first prompt is on the screen.
    for (size_t menu = 1; menu <= 2; ++menu) {  // the two secret menus take their defaults
      ASSERT_TRUE(pty.wait_for_count("Choose 1-2 (enter for 1): ", menu, 120s)) << pty.output();
      pty.send("\r");
    }
    // The terminal turns each newline of the output into a carriage return and a newline, so texts
    // are compared with both.
    ASSERT_TRUE(pty.wait_for("Init database (est. ~10 sec)\r\n", 120s)) << pty.output();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The step's title appears before the SQL has run. Polling the server finds the moment when
    // the first database exists and the script is in its pause.
    while (count_databases("'tandaru_db'") != "1" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(count_databases("'tandaru_db'"), "1") << pty.output();
    // Byte 3 is what a terminal sends for Ctrl+C.
    pty.send("\x03");
    // Stopping by the user's own choice is expected to end with status 0, not as a failure.
    EXPECT_EQ(pty.wait_exit(10s), 0) << pty.output();
    EXPECT_TRUE(has(pty.output(), "Init database (est. ~10 sec)\r\n")) << pty.output();
    EXPECT_TRUE(has(pty.output(), "Goodbye! Build stopped")) << pty.output();
  }
  // psql was interrupted with the rest: its script does not go on.
  const auto settle = std::chrono::steady_clock::now() + 10s;
  // The query contains the text pg_sleep itself, so its own backend is excluded; otherwise the
  // count could not reach 0. The limit of 10 seconds is longer than the pause of 5.
  while (admin.value("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep%' AND pid <> "
                     "pg_backend_pid()") != "0" &&
         std::chrono::steady_clock::now() < settle) {
    std::this_thread::sleep_for(20ms);
  }
  // Confirms the half-finished state that the second run has to recognise: the first database
  // without the second.
  ASSERT_EQ(count_databases("'keycloak_db'"), "0");

  auto r = inst.tool.run(args, "\n\n\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out,
                  "Init database (est. ~10 sec)\n"
                  "Database tandaru_db exists without keycloak_db and holds no table - an earlier \"Init database\" "
                  "stopped half-way. Dropping it and initialising again.\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "\nTotal build time: ")) << r.out;
  // Both databases exist, and the query below shows that the new tandaru_db holds the
  // application's tables and is not just the empty one from before.
  EXPECT_EQ(count_databases("'tandaru_db', 'keycloak_db'"), "2");
  PgSession app(*pg, "tandaru_db");
  EXPECT_EQ(app.value("SELECT count(*) FROM pg_tables WHERE tablename = 'tenants'"), "1");
}

// The containers of a stack whose services all come up: the stub follows
// the stop, up and down calls of the runs.
json healthy_stack_rule() {
  // Answers compose ps with one state per service. A list such as "starting", "healthy" gives
  // states in turn, so the installer has to ask more than once and its wait is exercised. The port
  // pair is published port, then container port, shown by --status as 8100->80/tcp.
  return rule({"compose", "ps", "--all", "--format", "json"}, {{"action", "ps"},
                                                               {"services",
                                                                {{"keycloak", {"starting", "healthy"}},
                                                                 {"mailpit", "running"},
                                                                 {"minio", "healthy"},
                                                                 {"minio-init", "done"},
                                                                 {"nginx", "running"},
                                                                 {"postgres", "healthy"},
                                                                 {"redis", "running"},
                                                                 {"tenant", "running"},
                                                                 {"tools", "running"}}},
                                                               {"ports", {{"nginx", {{8100, 80}}}}}});
}

// With the five modes given, the toggle questions are left out and two secret menus remain, hence
// the two empty lines of input where these arguments are used.
const std::vector<std::string> kFiveModes{"--storage", "local",  "--database", "local",   "--keycloak",
                                          "local",     "--smtp", "local",      "--redis", "local"};

// Install, then the lifecycle round a user runs on it: status, stop, status
// (not running), start, status (running), uninstall.
TEST(FullInstall, TheLifecycleRoundOnAnInstallation) {
  auto pg = PgServer::from_env();
  if (!pg) GTEST_SKIP() << "no PostgreSQL (source scripts/test.d/postgres.sh)";
  LocalDatabases local(*pg);
  Installation inst(*pg);
  // Sets the limit for the health wait in seconds; the run is expected to need only 2 of them.
  inst.tool.set_env("TANDARU_HEALTH_WAIT_SECONDS", "30");
  inst.rules(json::array({healthy_stack_rule()}));
  auto r = inst.build(kFiveModes, "\n\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "All 9 started services are up (waited 2 sec).\n")) << r.out;
  EXPECT_TRUE(has(r.out, "\nTotal build time: ")) << r.out;

  // The install's log: the whole run, with every secret masked.
  auto logs = run_logs(inst.dir());
  // Stops here unless there is one log, since the checks below use the first element.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(has(logs[0], "Setup: 6 steps - the answers here shape the install steps.\n")) << logs[0];
  EXPECT_TRUE(has(logs[0], "$ docker compose up -d --force-recreate --remove-orphans")) << logs[0];
  // The same row as on the screen, but masked: the user has to see the password once, and the log
  // must not keep it.
  EXPECT_TRUE(has(logs[0], "Platform Owner  : owner@tandaru.test/********\n")) << logs[0];
  EXPECT_TRUE(has(r.out, "Platform Owner  : owner@tandaru.test/owner-pass-1\n")) << r.out;
  std::vector<std::string> secrets{"owner-pass-1", "harbor-secret-1", "client-secret-1", "integration-secret-1"};
  const auto env = env_file(inst.dir() + "/.env");
  for (const auto& [key, value] : env) {
    // Values shorter than 3 characters are left out: an empty one is found in any text, and a very
    // short one could appear in the log by chance.
    if ((has(key, "PASSWORD") || has(key, "SECRET") || has(key, "_KEY")) && value.size() >= 3) secrets.push_back(value);
  }
  // Four secrets are fixed, so at least six must come from .env. This notices a filter that no
  // longer picks up the keys.
  ASSERT_GE(secrets.size(), 10u);
  for (const auto& secret : secrets) EXPECT_FALSE(has(logs[0], secret)) << secret;

  // Puts the command and the folder in front of the mode's own arguments. No input is passed, so
  // the lifecycle modes have to work without questions.
  auto run = [&inst](std::vector<std::string> args) {
    args.insert(args.begin(), {"build-tandaru", "--dir", inst.dir()});
    return inst.tool.run(args);
  };
  r = run({"--status"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "nginx       running     -          8100->80/tcp\n")) << r.out;
  EXPECT_TRUE(has(r.out, "App             : https://tandaru.test:8100\n")) << r.out;
  EXPECT_TRUE(has(r.out, "All 9 services are running.\n")) << r.out;

  r = run({"--status", "--output", "json"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Parsing without exceptions gives a discarded value on bad input. The whole standard output is
  // parsed, so extra text around the JSON would fail the next check.
  json doc = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  EXPECT_EQ(doc["services"].size(), 9u);
  EXPECT_EQ(doc["ok"], true);

  inst.clear_calls();
  r = run({"--stop"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Only the last call is compared, because other docker calls may come before it.
  EXPECT_EQ(argvs(inst.calls()).back(), (std::vector<std::string>{"compose", "stop"}));
  r = run({"--status"});
  // A stopped stack gives status 1, so a script can tell the state from the exit code without
  // reading the text.
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "not running as it should: keycloak (exited (0)), mailpit (exited (0))")) << r.out;

  inst.clear_calls();
  r = run({"--start"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // A plain up, without --force-recreate, so containers that are still current are started and not
  // replaced.
  EXPECT_EQ(argvs(inst.calls()).back(), (std::vector<std::string>{"compose", "up", "-d"}));
  r = run({"--status"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

  inst.clear_calls();
  r = run({"--uninstall"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Without the -v option docker keeps the named volumes, so the data outlives the uninstall.
  EXPECT_EQ(argvs(inst.calls()).back(), (std::vector<std::string>{"compose", "down", "--remove-orphans"}));
  EXPECT_TRUE(has(r.out, "Removed the containers and networks of tandaru-fixture.\n")) << r.out;
  EXPECT_TRUE(sfs::exists(inst.dir() + "/.env"));
  r = run({"--status"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "nginx       not created")) << r.out;
  // The lifecycle modes keep no log.
  EXPECT_EQ(run_logs(inst.dir()).size(), 1u);
}

// A service that turns unhealthy after Start All ends the install with its
// name and log instead of the summary; the platform owner created in the
// run still reaches the user.
TEST(FullInstall, AnUnhealthyServiceFailsTheInstallButTheNewOwnerIsShown) {
  auto pg = PgServer::from_env();
  if (!pg) GTEST_SKIP() << "no PostgreSQL (source scripts/test.d/postgres.sh)";
  LocalDatabases local(*pg);
  Installation inst(*pg);
  json ps = healthy_stack_rule();
  // Changes one service of the healthy stack, so the failure can only come from tenant.
  ps["services"]["tenant"] = {"starting", "unhealthy"};
  // The prefix spells out the complete command, so the log text is returned only when 20 lines of
  // the failing service are asked for.
  inst.rules(json::array({ps, rule({"compose", "logs", "--no-color", "--tail", "20", "tenant"},
                                   {{"stdout", "tenant: cannot reach the database\n"}})}));
  auto r = inst.build(kFiveModes, "\n\n");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out,
                  "New platform owner owner@tandaru.test created, password: owner-pass-1 (shown once)\n"
                  "step 18 (Start All) failed: not ready: tenant (unhealthy) - the installation is not ready\n"
                  "Last 20 log lines of tenant:\n"
                  "tenant: cannot reach the database\n"
                  "This command is idempotent \u2014 run it again once the problem is fixed\n"))
      << r.out;
  // The summary's row must be missing: a summary after a failed start would look like a finished
  // installation.
  EXPECT_FALSE(has(r.out, "Platform Owner  :")) << r.out;
  EXPECT_FALSE(has(r.out, "Total build time")) << r.out;
  EXPECT_EQ(r.out.find("owner-pass-1"), r.out.rfind("owner-pass-1")) << r.out;
}

// An unattended install: --yes takes every default, the secrets come from
// the environment, standard input is empty. Without --yes the same input
// ends at the first question and the run fails naming it.
TEST(FullInstall, AnUnattendedInstallNeedsNoInputAndNoSecretOnACommandLine) {
  auto pg = PgServer::from_env();
  if (!pg) GTEST_SKIP() << "no PostgreSQL (source scripts/test.d/postgres.sh)";
  LocalDatabases local(*pg);
  Installation inst(*pg);
  // The arguments below hold no --harbor-password, so the environment is where the login gets its
  // password.
  inst.tool.set_env("TANDARU_HARBOR_PASSWORD", "harbor-env-secret");
  inst.tool.set_env("TANDARU_DB_PASSWORD", "db-env-secret");
  inst.tool.set_env("TANDARU_STUB_STDIN", "1");  // the stub records what docker login reads
  std::vector<std::string> args{"build-tandaru", "--dir", inst.dir(), "--harbor-user", "robot"};
  args.insert(args.end(), kFiveModes.begin(), kFiveModes.end());

  // No input at all: the modes are given, so the secrets menu is the first question and the end of
  // input is met there.
  auto piped = inst.tool.run(args);
  EXPECT_EQ(piped.exit_code, 1) << piped.out << piped.err;
  EXPECT_TRUE(has(piped.out, "input ended at: Application secrets (tenant encryption & JWT):\n")) << piped.out;
  // The end of input must not be taken for a user who chose to leave, which is said with a goodbye
  // and gives status 0.
  EXPECT_FALSE(has(piped.out, "Goodbye")) << piped.out;

  // The same folder is used again, so this run also has to cope with whatever the failed one left
  // there.
  args.emplace_back("--yes");
  auto r = inst.tool.run(args);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Application secrets (tenant encryption & JWT): Generate")) << r.out;
  EXPECT_TRUE(has(r.out, "\nTotal build time: ")) << r.out;
  const auto calls = inst.calls();
  bool logged_in = false;
  for (const auto& call : calls) {
    for (const char* secret : {"harbor-env-secret", "db-env-secret"}) {
      EXPECT_FALSE(has(call["args"].dump(), secret)) << call.dump();
    }
    // Compares the complete standard input of docker login, so an added newline would fail too.
    // With more than one login the last one decides.
    if (call["args"][0] == "login") logged_in = call["stdin"] == "harbor-env-secret";
  }
  EXPECT_TRUE(logged_in);
}

}  // namespace
}  // namespace tandaru::test
