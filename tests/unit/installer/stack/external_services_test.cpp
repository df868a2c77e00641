/*
 * Checks how an installer parses, tests and records the addresses of services run outside its own
 * containers. The reachability tests open real TCP connections to loopback ports: Listener
 * supplies one that answers, closed_port() one that refuses. The apply_external_* functions take
 * values from the session's options, prompt on f.in for those left out, check the result, and then
 * append to feature_env_keys and feature_env_values. Since these calls share one input stream and
 * one key list, the order in which a test makes them decides which answer goes where and how the
 * keys are sorted.
 */
#include "installer/stack/external_services.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "unit/installer/fixture.hpp"

namespace tandaru::installer {
namespace {

using testing::InstallerFixture;

// A TCP listener on 127.0.0.1 held for the test's lifetime.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing leaves sin_port at 0, which asks the kernel for a free port, so tests running side
    // by side do not collide on a fixed number.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    // No accept is needed: the kernel completes connections into the backlog, so a connect
    // succeeds although nothing here takes it up.
    EXPECT_EQ(::listen(fd, 16), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // getsockname has filled in the port the kernel chose, in network byte order.
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  std::string p() const { return std::to_string(port); }
};

// A loopback port that nothing listens on.
int closed_port() {
  // The kernel picks a free port, and the destructor closes the socket on return, after the number
  // has been copied into the result.
  Listener l;
  return l.port;
}

TEST(S3Endpoint, SchemePortAndDialAddress) {
  struct Case {
    const char* typed;
    S3Endpoint want;
  } cases[] = {
      {"minio.example.com", {"https", "minio.example.com", "minio.example.com", "minio.example.com:443"}},
      {" http://10.0.0.5:9000/ ", {"http", "10.0.0.5:9000", "10.0.0.5", "10.0.0.5:9000"}},
      {"http://s3.example.com//", {"http", "s3.example.com/", "s3.example.com/", "s3.example.com/:80"}},
      {"https://[fd00::5]:9000", {"https", "[fd00::5]:9000", "fd00::5", "[fd00::5]:9000"}},
      {"https://", {"https", "", "", ":443"}},
  };
  for (const auto& c : cases) {
    S3Endpoint got = parse_s3_endpoint(c.typed);
    EXPECT_EQ(got.scheme, c.want.scheme) << c.typed;
    EXPECT_EQ(got.endpoint, c.want.endpoint) << c.typed;
    EXPECT_EQ(got.host, c.want.host) << c.typed;
    EXPECT_EQ(got.dial, c.want.dial) << c.typed;
  }
}

TEST(ServiceNames, HostMappingAndAddresses) {
  // Inside a container these names mean the container itself, so they are mapped to the name that
  // leads to the host. Letter case does not matter.
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "::1"}) {
    EXPECT_EQ(container_host(h), "host.docker.internal") << h;
  }
  for (const char* h : {"Db.Example.com", "127.0.0.2", "localhost.localdomain", "fd00::5"}) {
    EXPECT_EQ(container_host(h), h);
  }
  // An IPv6 address needs brackets, or its colons could not be told from the one before the port.
  EXPECT_EQ(join_host_port("fd00::5", "5432"), "[fd00::5]:5432");
  EXPECT_EQ(join_host_port("db", "5432"), "db:5432");
  // Refused in turn: no port, too many colons, brackets without a port, an empty port, and text
  // between the bracket and the colon.
  for (const char* bad : {"host", "a:b:c", "[::1]", "host:", "[::1]x:5"}) EXPECT_FALSE(split_host_port(bad)) << bad;
  EXPECT_EQ(split_host_port("[::1]:80")->first, "::1");
}

TEST(CheckConnection, LoopbackListenersClosedPortsAndPostgres) {
  Listener open;
  struct Case {
    std::string address;
    bool reachable;
  } cases[] = {
      {"127.0.0.1:" + open.p(), true},
      {"localhost:" + open.p(), true},  // ::1 may refuse first; 127.0.0.1 answers
      {"127.0.0.1:" + std::to_string(closed_port()), false},
      {"[::1]:" + std::to_string(closed_port()), false},
  };
  for (const auto& c : cases) {
    InstallerFixture f;
    Status st = check_connection(f.s(), c.address);
    EXPECT_EQ(static_cast<bool>(st), c.reachable) << c.address;
    if (!c.reachable) {
      // rfind with position 0 tests for a prefix. The text after "dial tcp " holds the system's
      // reason and is left open.
      EXPECT_EQ(st.error().message().rfind("cannot reach " + c.address + ": dial tcp ", 0), 0u) << st.error().message();
      EXPECT_NE(st.error().message().find("\nCheck the address (and your network/VPN), then run again"),
                std::string::npos);
    }
    // The progress line is printed whether or not the connection succeeds.
    EXPECT_EQ(f.out.str(), "Checking connection to " + c.address + "...\n");
  }
  const char* pg_port = std::getenv("TANDARU_TEST_PGPORT");
  // GTEST_SKIP returns from the test, so it stands after the listener cases, which have run by
  // then.
  if (pg_port == nullptr) GTEST_SKIP() << "source scripts/test.d/postgres.sh for the PostgreSQL case";
  InstallerFixture f;
  EXPECT_TRUE(check_connection(f.s(), std::string("localhost:") + pg_port));
}

TEST(ApplyExternal, RecordsEachFeaturesKeysInOrder) {
  // One listener plays all four services, as only a TCP connection is tested and no protocol is
  // spoken.
  Listener l;
  InstallerFixture f;
  Options& o = f.s().options;
  o.s3_endpoint = "http://127.0.0.1:" + l.p() + "/";
  o.s3_access_key = "ak";
  o.s3_secret_key = "sk";
  o.s3_bucket = "bkt";
  // The capitals show that the host is recognised in any case, yet printed as typed, while DB_HOST
  // gets the mapped name.
  o.db_host = "LOCALHOST";
  o.db_port = l.p();
  o.db_user = "u";
  o.db_password = "pw";
  o.smtp_host = "127.0.0.1";
  o.smtp_port = l.p();
  o.redis_host = "localhost";
  o.redis_port = l.p();
  // Prompts left: region (default), app db, keycloak db (defaults), SMTP user
  // (none, so no password prompt), From (default), Redis password (none), db.
  f.in.str("\nappdb\n\n\n\n\n\n");
  // The calls must stay in this order, since they use up the prepared answers line by line and
  // their keys are compared as one sequence.
  ASSERT_TRUE(apply_external_storage(f.s()));
  ASSERT_TRUE(apply_external_database(f.s()));
  ASSERT_TRUE(apply_external_smtp(f.s()));
  ASSERT_TRUE(apply_external_redis(f.s()));
  const std::string addr = "127.0.0.1:" + l.p();
  // Storage keeps the loopback address as given, whereas the database, SMTP and Redis hosts become
  // host.docker.internal. MINIO_USE_SSL is false because the scheme is http. Settings left blank,
  // such as EMAIL_USER, are still recorded, with an empty value.
  std::vector<std::pair<std::string, std::string>> want{
      {"MINIO_ENDPOINT", addr},
      {"MINIO_ACCESS_KEY", "ak"},
      {"MINIO_SECRET_KEY", "sk"},
      {"MINIO_BUCKET_NAME", "bkt"},
      {"MINIO_USE_SSL", "false"},
      {"STORAGE_HOST", "127.0.0.1"},
      {"STORAGE_PORT", l.p()},
      {"STORAGE_URL_PREFIX", "http://" + addr},
      {"STORAGE_REGION", "ap-southeast-3"},
      {"DB_HOST", "host.docker.internal"},
      {"DB_PORT", l.p()},
      {"DB_USER", "u"},
      {"DB_PASSWORD", "pw"},
      {"DB_NAME", "appdb"},
      {"KEYCLOAK_DB_NAME", "keycloak_db"},
      {"EMAIL_HOST", "host.docker.internal"},
      {"EMAIL_PORT", l.p()},
      {"EMAIL_USER", ""},
      {"EMAIL_PASS", ""},
      {"EMAIL_FROM", kDefaultSmtpFrom},
      {"REDIS_HOST", "host.docker.internal"},
      {"REDIS_PORT", l.p()},
      {"REDIS_PASSWORD", ""},
      {"REDIS_DB", "0"},
  };
  // Stops on a different count, so that the loop does not index past the end of the recorded keys.
  ASSERT_EQ(f.s().feature_env_keys.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(f.s().feature_env_keys[i], want[i].first);
    EXPECT_EQ(f.s().feature_env_values[want[i].first], want[i].second) << want[i].first;
  }
  EXPECT_EQ(f.s().storage_url_prefix, "http://" + addr);
  EXPECT_EQ(f.s().db_host_for_containers, "host.docker.internal");
  const std::string out = f.out.str();
  // The typed answers are not echoed, so a prompt runs straight into the next output, as in
  // "...ap-southeast-3): Checking connection". Plain literals are wrapped in std::string because
  // the elements of the list must have one type.
  for (const std::string& line : {
           "S3 region (enter for ap-southeast-3): Checking connection to " + addr + "...\n",
           "Storage set to external http://" + addr +
               " (bucket bkt) - the local minio container will not be started.\n"
               "Note: the bucket must already exist; the CLI only verifies the endpoint is reachable.\n",
           "Checking connection to LOCALHOST:" + l.p() +
               "...\nHost LOCALHOST is this machine - containers will reach it as host.docker.internal.\n"
               "Database set to external LOCALHOST:" +
               l.p() + "/appdb - the local postgres container will not be started.\n",
           std::string("Schema scripts (init_db/public/camunda) will run against this database; keycloak_db is "
                       "created there for Keycloak.\n"),
           "SMTP username (enter for none): Email From address (enter for " + std::string(kDefaultSmtpFrom) + "): ",
           "SMTP set to external " + addr + " (from: " + kDefaultSmtpFrom + ")",
           std::string("Redis password (enter for none): \nRedis database index (enter for 0): "),
           "Redis set to external localhost:" + l.p() + " (db 0) - the local redis container will not be started.\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n---\n" << out;
  }
}

TEST(ApplyExternal, FailuresRecordNothing) {
  const int closed = closed_port();
  struct Case {
    const char* name;
    // Fills in all values the step would ask for, so no prompt is reached and the failure is the
    // one named in the row.
    std::function<void(Options&)> set;
    std::function<Status(Session&)> apply;
    std::string want;
  } cases[] = {
      {"empty endpoint",
       [](Options& o) {
         // Parses to an empty endpoint with dial address ":443", and is refused for the empty
         // endpoint before any connection is tried.
         o.s3_endpoint = "https://";
         o.s3_access_key = "a";
         o.s3_secret_key = "b";
         o.s3_bucket = "c";
         o.s3_region = "r";
       },
       apply_external_storage, "S3 endpoint cannot be empty"},
      {"bad app database name",
       [](Options& o) {
         // The address does not matter in the two name cases: the expected error is about the
         // name, so names are checked ahead of the connection.
         o.db_host = "127.0.0.1";
         o.db_port = "1";
         o.db_user = "u";
         o.db_password = "p";
         o.db_name = "x dbname=postgres";
         o.db_keycloak_name = "kc";
       },
       apply_external_database,
       "--db-name \"x dbname=postgres\": a database name may hold only ASCII letters, digits and underscores and "
       "may not begin with a digit"},
      {"bad keycloak database name",
       [](Options& o) {
         o.db_host = "127.0.0.1";
         o.db_port = "1";
         o.db_user = "u";
         o.db_password = "p";
         o.db_name = "app";
         o.db_keycloak_name = "1kc";
       },
       apply_external_database,
       "--db-keycloak-name \"1kc\": a database name may hold only ASCII letters, digits and underscores and may "
       "not begin with a digit"},
      {"unreachable redis",
       [closed](Options& o) {
         o.redis_host = "127.0.0.1";
         o.redis_port = std::to_string(closed);
         o.redis_password = "x";
         o.redis_db = "1";
       },
       apply_external_redis, "cannot reach 127.0.0.1:" + std::to_string(closed) + ": dial tcp"},
  };
  for (const auto& c : cases) {
    InstallerFixture f;
    c.set(f.s().options);
    Status st = c.apply(f.s());
    ASSERT_FALSE(st) << c.name;
    // Compared as a prefix, because the Redis error goes on with the system's reason.
    EXPECT_EQ(st.error().message().rfind(c.want, 0), 0u) << c.name << ": " << st.error().message();
    EXPECT_TRUE(f.s().feature_env_keys.empty()) << c.name;
  }
}

TEST(ApplyExternal, PromptsForMissingValuesAndStopsAtEndOfInput) {
  Listener l;
  InstallerFixture f;
  // Answers in turn: a blank host, which is refused, then the host, the port, the user, and an
  // empty password.
  f.in.str("  \nsmtp.host.invalid\n" + l.p() + "\nmailer\n\n");
  // An empty option counts as missing and leads to a prompt.
  f.s().options.smtp_host = "";
  // The host is asked until given; the password of a named user may not be
  // empty.
  Status st = apply_external_smtp(f.s());
  ASSERT_FALSE(st);
  // The password is refused before the connection is tried; otherwise the unresolvable .invalid
  // host would have given the error.
  EXPECT_EQ(st.error().message(), "SMTP password cannot be empty");
  EXPECT_NE(f.out.str().find("SMTP host (e.g. smtp.example.com): Value cannot be empty.\n"), std::string::npos);
  // A typed answer is written back to the options, even though the step fails later.
  EXPECT_EQ(f.s().options.smtp_host, "smtp.host.invalid");

  InstallerFixture g;
  // No input was prepared, so the first prompt meets the end of the stream. That counts as the
  // user stopping, not as an empty answer, which would be asked again.
  Status stopped = apply_external_redis(g.s());
  EXPECT_TRUE(stopped.error().is(installer::kStoppedByUser));
}

TEST(ExternalServices, StorageServices) {
  // Whole sets are compared, so a service added to or dropped from the result fails here.
  EXPECT_EQ(storage_services(), (std::set<std::string>{"minio", "minio-init"}));
}

}  // namespace
}  // namespace tandaru::installer
