/*
 * Checks the move of an installation to a new domain, first in its parts and then as a whole run.
 * The parts validate host and port, ask for missing values, strip extra_hosts from the compose
 * file, print the summary and sync the Keycloak origins. A run resolves its inputs and tests an
 * external SSO host first, and only then rewrites .env, edits the compose file, restarts the
 * stack, syncs and prints. The tests therefore compare files, printed text and recorded commands
 * together, and expect unchanged files when a run is refused. Docker commands go to a recording
 * runner, and the restart is seen as "start_all" in the fixture's calls.
 */
#include "installer/modes/domain_update.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "installer/core/session.hpp"
#include "support/compose_check.hpp"
#include "unit/installer/fixture.hpp"

namespace tandaru::installer {
namespace {

using test::expect_compose_valid;
using testing::InstallerFixture;
namespace sfs = std::filesystem;

// The caller passes the value with its quotes already around it, so the expected text reads the
// same as the message on screen.
std::string bare_host_error(const std::string& option, const std::string& quoted) {
  return option + " must be a bare host (no scheme, port, path, or spaces), got " + quoted;
}

// Matches names that start with the file name and ".backup-", whatever follows. The order of a
// directory_iterator is unspecified, so callers may rely on the count and on a single entry, not
// on which backup comes first.
std::vector<std::string> backups_of(const std::string& dir, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : sfs::directory_iterator(dir)) {
    const std::string file = e.path().filename().string();
    if (file.rfind(name + ".backup-", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// The value ends up in .env and in URLs, so characters with a meaning there are refused: "$"
// starts a reference, "#" a comment, ":" a port. An empty value gets a message of its own, and the
// option name passed in leads each text.
TEST(UpdateDomain, ValidateBareHost) {
  struct Case {
    const char* value;
    std::string error;  // empty: accepted
  } cases[] = {
      {"app.example.test", ""},
      {"a b", bare_host_error("--domain", "\"a b\"")},
      {"https://x", bare_host_error("--domain", "\"https://x\"")},
      {"x$y", bare_host_error("--domain", "\"x$y\"")},
      {"x:1", bare_host_error("--domain", "\"x:1\"")},
      {"x#y", bare_host_error("--domain", "\"x#y\"")},
      {"", "--domain cannot be empty"},
  };
  for (const auto& c : cases) {
    Status st = validate_bare_host("--domain", c.value);
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.value;
  }
}

// The result is appended directly to a host, so it carries its own colon: "8443" becomes ":8443",
// while "" and "none" add nothing. Valid ports run from 1 to 65535. "+443" is refused although
// common number parsers accept a leading plus.
TEST(UpdateDomain, ResolvePortSuffix) {
  const std::string error = "--port must be a port number or \"none\", got ";
  struct Case {
    const char* value;
    std::string want;  // the suffix, or the error text
  } cases[] = {
      {"", ""},
      {"none", ""},
      {"8443", ":8443"},
      {"65535", ":65535"},
      {"https", error + "\"https\""},
      {"70000", error + "\"70000\""},
      {"0", error + "\"0\""},
      {"+443", error + "\"+443\""},
  };
  for (const auto& c : cases) {
    auto got = resolve_port_suffix(c.value);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.value;
  }
}

TEST(UpdateDomain, StripComposeExtraHostsKeepsABackupAndAValidFile) {
  // One block in each form: list, compact list, map.
  const std::string original =
      "name: td\nservices:\n  app:\n    image: busybox\n    extra_hosts:\n      - \"a.test:127.0.0.1\"\n"
      "      - b.test:127.0.0.1\n    ports:\n      - \"8100:80\"\n"
      "  web:\n    image: busybox\n    extra_hosts:\n    - c.test:127.0.0.1\n    restart: \"no\"\n"
      "  db:\n    extra_hosts:\n      d.test: 127.0.0.1\n    image: busybox\n";
  InstallerFixture f;
  test::write_file(f.dir / "docker-compose.yml", original);
  ASSERT_TRUE(strip_compose_extra_hosts(f.s()));
  EXPECT_EQ(f.out.str(), "Removed 3 extra_hosts block(s) from docker-compose.yml.\n");
  EXPECT_EQ(test::read_file(f.dir / "docker-compose.yml"),
            "name: td\nservices:\n  app:\n    image: busybox\n    ports:\n      - \"8100:80\"\n"
            "  web:\n    image: busybox\n    restart: \"no\"\n  db:\n    image: busybox\n");
  // The file is written anew, so its mode is checked too: it has to stay readable for other users.
  EXPECT_EQ(test::file_mode(f.dir / "docker-compose.yml"), 0644);
  auto backups = backups_of(f.dir.path(), "docker-compose.yml");
  ASSERT_EQ(backups.size(), 1u);
  // The backup holds the text from before the edit, byte for byte, so the removed entries can be
  // restored by hand.
  EXPECT_EQ(test::read_file(backups[0]), original);
  expect_compose_valid(f.dir / "docker-compose.yml");

  // A compose file that cannot be read does not stop the update: the call succeeds, tells the user
  // to remove the entries by hand and leaves no backup behind.
  InstallerFixture missing;
  ASSERT_TRUE(strip_compose_extra_hosts(missing.s()));
  // The reason between the two fixed parts comes from the failed read and is not pinned, hence one
  // check for the start and one for the end.
  EXPECT_EQ(missing.out.str().rfind("Could not read docker-compose.yml: ", 0), 0u) << missing.out.str();
  EXPECT_NE(missing.out.str().find(" - remove the extra_hosts entries manually.\n"), std::string::npos);
  EXPECT_TRUE(backups_of(missing.dir.path(), "docker-compose.yml").empty());
}

// Without a block there is nothing to undo, so no backup may appear; otherwise repeated runs would
// fill the folder with equal copies.
TEST(UpdateDomain, StripComposeWithoutBlocksChangesNothing) {
  InstallerFixture f;
  const std::string text = "services:\n  app:\n    image: busybox\n";
  test::write_file(f.dir / "docker-compose.yml", text);
  ASSERT_TRUE(strip_compose_extra_hosts(f.s()));
  EXPECT_EQ(f.out.str(), "No extra_hosts entries in docker-compose.yml - nothing to remove.\n");
  EXPECT_EQ(test::read_file(f.dir / "docker-compose.yml"), text);
  EXPECT_TRUE(backups_of(f.dir.path(), "docker-compose.yml").empty());
}

TEST(UpdateDomain, PrintDomainSummary) {
  struct Case {
    std::string env;
    std::string example;
    std::string want;
  } cases[] = {
      {"NGINX_DOMAIN=app.example.test\nPUBLIC_SCHEME=https\nPUBLIC_PORT_SUFFIX=:8443\nTD_PORT_NGINX=9100\n"
       "APP_ORIGIN=${PUBLIC_SCHEME}://${NGINX_DOMAIN}${PUBLIC_PORT_SUFFIX}\nSSO_ORIGIN=https://sso.example.test\n"
       "MINIO_ORIGIN=\nSTORAGE_URL_PREFIX=https://s3.example.test/bucket\n",
       "",
       "\nApp             : https://app.example.test:8443\n"
       "Admin Console   : https://app.example.test:8443/admin\n"
       "SSO             : https://sso.example.test\n"
       "Minio           : https://s3.example.test/bucket\n\n"
       "Make sure the domains above resolve to this machine (DNS or hosts file).\n"
       "HTTPS: nginx itself listens on plain HTTP (port 9100) - terminate TLS in front of it (load balancer / "
       "reverse proxy).\n"},
      {"APP_ORIGIN=http://tandaru.localhost:8100\n",
       "VITE_KEYCLOAK_URL=http://sso.localhost:8100/sso\nSSO_ORIGIN=http://other\nMINIO_ORIGIN=http://"
       "minio.localhost\n",
       "\nApp             : http://tandaru.localhost:8100\n"
       "Admin Console   : http://tandaru.localhost:8100/admin\n"
       "SSO             : http://sso.localhost:8100/sso\n"
       "Minio           : http://minio.localhost\n\n"
       "Make sure the domains above resolve to this machine (DNS or hosts file).\n"},
  };
  for (const auto& c : cases) {
    InstallerFixture f;
    test::write_file(f.dir / ".env", c.env);
    if (!c.example.empty()) test::write_file(f.dir / ".env.example", c.example);
    print_domain_summary(f.s());
    EXPECT_EQ(f.out.str(), c.want);
  }
}

// The part of the listing that is the same for local and external services; the rows add their own
// lines to it.
constexpr const char* kCurrentLines =
    "Current domain configuration (from .env):\n"
    "  Main domain : tandaru.localhost\n";

TEST(UpdateDomain, ResolveDomainInputs) {
  // PUBLIC_SCHEME is left out on purpose of the listing: it then shows http. The empty port suffix
  // is shown as "(none)".
  const EnvValues current{{"NGINX_DOMAIN", "tandaru.localhost"},
                          {"MINIO_DOMAIN", "minio.tandaru.localhost"},
                          {"PUBLIC_PORT_SUFFIX", ""},
                          {"SSO_DOMAIN", "sso.tandaru.localhost"}};
  struct Case {
    const char* name;
    bool storage_external;
    bool keycloak_external;
    Options options;
    std::string input;
    std::string want_out;
    DomainInputs want;
    std::string error;
  };
  // Values from the command line. A row that uses them has no input, so a prompt for any of them
  // would show up in the output and break the comparison.
  Options given;
  given.domain = "app.example.test";
  given.port = "8443";
  given.minio_domain = "files.example.test";
  given.sso_domain = "sso.example.test";
  const std::string local_lines = std::string(kCurrentLines) +
                                  "  Scheme/port : http / (none)\n"
                                  "  MinIO       : minio.tandaru.localhost\n"
                                  "  SSO         : sso.tandaru.localhost\n"
                                  "The new domain will be served as https (production) - scheme is not asked.\n";
  // Pressing enter keeps the value in brackets. The port has no prompt: without --port the suffix
  // is empty.
  const std::string prompt = "New main domain (bare host, e.g. tandaru.example.com) (enter for tandaru.localhost): ";
  Case cases[] = {
      {"local, answers by enter",
       false,
       false,
       {},
       "\n\n",
       local_lines + prompt + "MinIO domain (enter for minio.tandaru.localhost): ",
       {"tandaru.localhost", "", "minio.tandaru.localhost", ""},
       ""},
      {"local, all given",
       false,
       false,
       given,
       "",
       local_lines,
       {"app.example.test", ":8443", "files.example.test", "sso.example.test"},
       ""},
      {"external storage and keycloak",
       true,
       true,
       given,
       "",
       std::string(kCurrentLines) +
           "  Scheme/port : http / (none)\n"
           "  MinIO       : minio.tandaru.localhost (storage external - tidak diubah)\n"
           "  SSO         : sso.tandaru.localhost (keycloak external - tetap, kecuali --sso-domain)\n"
           "The new domain will be served as https (production) - scheme is not asked.\n"
           "--minio-domain is ignored: storage is external, MINIO_DOMAIN is left untouched.\n"
           "Storage is external - MINIO_DOMAIN stays as it is.\n",
       {"app.example.test", ":8443", "", "sso.example.test"},
       ""},
      {"a typed domain that is no host",
       false,
       false,
       {},
       "my app\n",
       local_lines + prompt,
       {},
       bare_host_error("--domain", "\"my app\"")},
      {"a typed MinIO domain that is no host",
       false,
       false,
       {},
       "\nfiles$x\n",
       local_lines + prompt + "MinIO domain (enter for minio.tandaru.localhost): ",
       {},
       bare_host_error("--minio-domain", "\"files$x\"")},
  };
  // Takes the SSO domain out of the second row on both sides. Without the option the result is
  // empty, not the sso.tandaru.localhost of the current values, so a later step can tell "not
  // given" from a chosen host.
  cases[1].options.sso_domain = "";
  cases[1].want.sso_domain = "";
  for (auto& c : cases) {
    InstallerFixture f(c.input);
    f.s().modes.storage_external = c.storage_external;
    f.s().modes.keycloak_external = c.keycloak_external;
    f.s().options = c.options;
    // The assignment above replaces all options, the folder included, so the folder has to be set
    // again after it.
    f.s().options.dir = f.dir.path();
    auto got = resolve_domain_inputs(f.s(), current);
    // Compared for failing rows too: "my app" is refused right after its prompt, before the MinIO
    // question. The error names --domain although the value was typed.
    EXPECT_EQ(f.out.str(), c.want_out) << c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      // A failed result holds no inputs, so the field checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->main_domain, c.want.main_domain) << c.name;
    EXPECT_EQ(got->port_suffix, c.want.port_suffix) << c.name;
    EXPECT_EQ(got->minio_domain, c.want.minio_domain) << c.name;
    EXPECT_EQ(got->sso_domain, c.want.sso_domain) << c.name;
  }
}

// The sync has no result to return: by the time it runs the domain is already changed, so a
// failure becomes a warning with the command to repeat by hand.
TEST(UpdateDomain, SyncWebOriginsOnlyWarns) {
  struct Case {
    bool script;
    int exit_code;
    std::string want;
  } cases[] = {
      {true, 0, ""},
      {true, 3, "Keycloak web-origins sync failed: "},
      {false, 0,
       "The code in this folder does not ship scripts/update-web-origins.sh - re-run build-tandaru to refresh the "
       "code, then sync Keycloak manually.\n"},
  };
  for (const auto& c : cases) {
    InstallerFixture f;
    // The script's presence in the installation folder decides whether docker is called at all.
    // Its content does not matter here, because the runner only records the command.
    if (c.script) test::write_file(f.dir / "scripts/update-web-origins.sh", "#!/bin/bash\n");
    f.runner->exit_code = c.exit_code;
    sync_web_origins(f.s());
    EXPECT_EQ(f.out.str().substr(0, c.want.size()), c.want);
    if (c.exit_code != 0) {
      EXPECT_NE(f.out.str().find("\nFix the cause (e.g. Keycloak admin credentials), then run it manually:\n"
                                 "    docker compose run --rm tools bash scripts/update-web-origins.sh\n"),
                std::string::npos)
          << f.out.str();
    }
    if (!c.script) {
      EXPECT_TRUE(f.runner->commands.empty());
      continue;
    }
    ASSERT_EQ(f.runner->commands.size(), 1u);
    EXPECT_EQ(f.runner->commands[0].program, "docker");
    // -T turns off the pseudo-terminal, which an installer running the command cannot count on.
    // The command printed for the user leaves it out, since a person types it in a terminal.
    EXPECT_EQ(f.runner->commands[0].args, (std::vector<std::string>{"compose", "run", "--rm", "-T", "tools", "bash",
                                                                    "scripts/update-web-origins.sh"}));
  }
}

// An installation on the release's local domains with local HTTPS on.
constexpr const char* kLocalEnv =
    "NGINX_DOMAIN=tandaru.localhost\n"
    "MINIO_DOMAIN=minio.tandaru.localhost\n"
    "PUBLIC_SCHEME=http\n"
    "PUBLIC_PORT_SUFFIX=\n"
    "TD_PORT_PROXY_HTTP=8180\n"
    "NGINX_PUBLIC_TARGET=443\n"
    "MINIO_USE_SSL=true\n"
    "APP_ORIGIN=${PUBLIC_SCHEME}://${NGINX_DOMAIN}${PUBLIC_PORT_SUFFIX}\n";

// Lays out the files a full run touches: a compose file with one extra_hosts block, the TLS config
// and the override of local HTTPS, and the script the sync step looks for. The input feeds the
// prompts.
struct DomainFixture : InstallerFixture {
  explicit DomainFixture(const std::string& env, const std::string& input = "") : InstallerFixture(input) {
    test::write_file(dir / ".env", env);
    test::write_file(dir / "docker-compose.yml",
                     "services:\n  app:\n    image: a\n    extra_hosts:\n      - tandaru.localhost:host-gateway\n");
    test::write_file(dir / "nginx/tls/tls.conf", "listen 443 ssl;\n");
    test::write_file(dir / "docker-compose.override.yml", "services: {}\n");
    test::write_file(dir / "scripts/update-web-origins.sh", "#!/bin/bash\n");
  }
};

// Known keys are changed in place, and missing ones are added at the end after an empty line. In
// the local row the proxy port is emptied, target 443 goes back to 80 and MinIO's TLS is turned
// off, since TLS now ends in front of nginx. In the external row the target 8443 and
// MINIO_USE_SSL=true stay, and no MINIO_DOMAIN is added. Lines built from references need no
// change, as their parts do.
TEST(UpdateDomain, RunWritesTheDomainKeysAndRunsTheFiveSteps) {
  struct Case {
    const char* name;
    std::string env;
    bool storage_external;
    std::string want_env;
  } cases[] = {
      {"local storage, local HTTPS on", kLocalEnv, false,
       "NGINX_DOMAIN=app.example.test\n"
       "MINIO_DOMAIN=minio.app.example.test\n"
       "PUBLIC_SCHEME=https\n"
       "PUBLIC_PORT_SUFFIX=:8443\n"
       "TD_PORT_PROXY_HTTP=\n"
       "NGINX_PUBLIC_TARGET=80\n"
       "MINIO_USE_SSL=false\n"
       "APP_ORIGIN=${PUBLIC_SCHEME}://${NGINX_DOMAIN}${PUBLIC_PORT_SUFFIX}\n"
       "\nWS_SCHEME=wss"},
      // MINIO_ENDPOINT outside the stack: the flag is set below as the
      // feature selection sets it from .env.
      {"external storage",
       "NGINX_DOMAIN=tandaru.localhost\nMINIO_ENDPOINT=s3.example.test\nNGINX_PUBLIC_TARGET=8443\n"
       "MINIO_USE_SSL=true\nTD_PORT_PROXY_HTTP=\n",
       true,
       "NGINX_DOMAIN=app.example.test\nMINIO_ENDPOINT=s3.example.test\nNGINX_PUBLIC_TARGET=8443\n"
       "MINIO_USE_SSL=true\nTD_PORT_PROXY_HTTP=\n\nPUBLIC_SCHEME=https\nPUBLIC_PORT_SUFFIX=:8443\nWS_SCHEME=wss"},
  };
  for (const auto& c : cases) {
    // The one line of input answers the MinIO prompt by enter. Its default follows the new main
    // domain, which gives minio.app.example.test and not the old host.
    DomainFixture f(c.env, "\n");
    f.s().modes.storage_external = c.storage_external;
    f.s().options.domain = "app.example.test";
    f.s().options.port = "8443";
    ASSERT_TRUE(run_update_domain(f.s())) << c.name << "\n" << f.out.str();
    EXPECT_EQ(test::read_file(f.dir / ".env"), c.want_env) << c.name;
    EXPECT_EQ(f.calls, std::vector<std::string>{"start_all"}) << c.name;
    // The local HTTPS files are renamed, not deleted: out of use under their new names, but still
    // there to be put back.
    EXPECT_FALSE(sfs::exists(f.dir / "nginx/tls/tls.conf"));
    EXPECT_TRUE(sfs::exists(f.dir / "nginx/tls/tls.conf.disabled"));
    EXPECT_TRUE(sfs::exists(f.dir / "docker-compose.override.yml.disabled"));
    EXPECT_EQ(test::read_file(f.dir / "docker-compose.yml"), "services:\n  app:\n    image: a\n");
    // The restart goes through start_all, so the sync is the only command the runner sees.
    ASSERT_EQ(f.runner->commands.size(), 1u);
    EXPECT_EQ(f.runner->commands[0].args[1], "run");
    const std::string out = f.out.str();
    // Searched as one piece, which proves the order of the steps and that nothing else is printed
    // between them.
    const std::string steps =
        "Update domain: 5 steps.\n"
        "[1/5] Update .env (domain & origins)\n"
        "[2/5] Remove extra_hosts from docker-compose.yml\n"
        "Removed 1 extra_hosts block(s) from docker-compose.yml.\n"
        "[3/5] Restart stack with the new domain (est. ~2 min)\n    done in 0 sec\n"
        "[4/5] Sync Keycloak web-origins (est. ~1 min)\n    done in 0 sec\n"
        "[5/5] Summary\n\n"
        "App             : ";
    EXPECT_NE(out.find(steps), std::string::npos) << c.name << "\n" << out;
    // The closing line with its line break is 25 characters long; the update must end with it.
    EXPECT_EQ(out.substr(out.size() - 25), "Domain updated in 0 sec.\n") << out;
  }
}

// Listens on 127.0.0.1:443 (root only); -1 when the port cannot be had.
int listen_on_https_port() {
  // SOCK_CLOEXEC keeps a child process from inheriting the socket and holding the port after the
  // test closes it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Address reuse lets the bind succeed while old connections on the port are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(443);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket() ends here as well: bind fails on -1 and the function returns -1. Nothing
  // ever accepts; the kernel completes connections in the queue by itself, which is enough for a
  // check that only connects.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and has to close it.
  return fd;
}

TEST(UpdateDomain, SsoDomainMustAnswerOnPort443) {
  {
    DomainFixture f(kLocalEnv);
    f.s().options.domain = "app.example.test";
    f.s().options.minio_domain = "files.example.test";
    f.s().options.sso_domain = "localhost";
    Status st = run_update_domain(f.s());
    // A success means this machine has its own listener on the port, so the refusal cannot be
    // tested. The skip leaves the whole test, before st.error() is used on a success.
    if (st) GTEST_SKIP() << "something listens on localhost:443";
    EXPECT_EQ(st.error().message().rfind("cannot reach localhost:443: ", 0), 0u) << st.error().message();
    // The connection is tried before the first step, so a refused run leaves the stack, .env and
    // the TLS config as they were.
    EXPECT_TRUE(f.calls.empty());
    EXPECT_TRUE(f.runner->commands.empty());
    EXPECT_EQ(test::read_file(f.dir / ".env"), kLocalEnv);
    EXPECT_TRUE(sfs::exists(f.dir / "nginx/tls/tls.conf"));
  }
  if (::geteuid() != 0) GTEST_SKIP() << "only root may listen on port 443";
  const int fd = listen_on_https_port();
  if (fd < 0) GTEST_SKIP() << "127.0.0.1:443 is taken";
  DomainFixture f(kLocalEnv);
  f.s().options.domain = "app.example.test";
  f.s().options.minio_domain = "files.example.test";
  f.s().options.sso_domain = "localhost";
  Status st = run_update_domain(f.s());
  ::close(fd);
  // The socket is closed before this line because a failing ASSERT_TRUE returns from the test at
  // once.
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_NE(f.out.str().find("Checking connection to localhost:443...\n"
                             "SSO_DOMAIN will point at external https://localhost - the realm & clients must already "
                             "exist there.\nUpdate domain: 5 steps.\n"),
            std::string::npos)
      << f.out.str();
  // The old .env has neither key, so both are appended, with SSO_DOMAIN last and no line break
  // after it.
  EXPECT_NE(test::read_file(f.dir / ".env").find("\nWS_SCHEME=wss\nSSO_DOMAIN=localhost"), std::string::npos);
}

// The refusal comes before the current domain is listed or anything is asked, so the output is
// empty and .env keeps its text.
TEST(UpdateDomain, RunRefusesAnEnvWithoutNginxDomain) {
  DomainFixture f("PUBLIC_SCHEME=http\n");
  f.s().options.domain = "app.example.test";
  Status st = run_update_domain(f.s());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "this installation predates the domain-based .env (NGINX_DOMAIN missing) - re-run a full build with the "
            "latest code first");
  EXPECT_EQ(f.out.str(), "");
  EXPECT_EQ(test::read_file(f.dir / ".env"), "PUBLIC_SCHEME=http\n");
}

}  // namespace
}  // namespace tandaru::installer
