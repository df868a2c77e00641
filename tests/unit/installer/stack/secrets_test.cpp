/*
 * Exercises how the installer's secrets get from options, prompts or openssl into .env.
 * configure_secrets and ask_gateway_secret record a choice in the session, update_env_values
 * writes recorded keys to .env, and generate_secrets and setup_gateway_secret then fill in what is
 * still missing. The tests use a StubSession, which supplies typed input, captures output and
 * records program calls. The last test sends known values through the steps and searches the
 * recorded arguments and the output for them.
 */
#include "installer/stack/secrets.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "installer/machine/prereqs.hpp"
#include "installer/stack/external_services.hpp"
#include "installer/workdir/env_file.hpp"
#include "unit/installer/stub_session.hpp"

namespace tandaru::installer {
namespace {

using nlohmann::json;
using testing::StubSession;

// docker compose exec runs the in-container command (openssl) for real.
const json kExec = json::array({{{"program", "docker"}, {"args_prefix", {"compose", "exec"}}, {"action", "exec"}}});

// EVP_DecodeBlock counts padding as zero bytes, so each '=' is taken off again: 16 bytes encode to
// 24 characters ending in "==", which decode to 18, less 2 is 16. Text that is not base64 gives 0,
// which matches no length wanted below.
size_t decoded_length(const std::string& b64) {
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return 0;
  return static_cast<size_t>(n) - static_cast<size_t>(std::count(b64.begin(), b64.end(), '='));
}

// Reads .env anew on each call, so a check after a step sees what that step wrote. The file must
// exist, because the result is unwrapped without a test.
EnvValues env_of(StubSession& t) { return read_env_values(t.s()).value(); }

TEST(GenerateSecrets, DrawsMissingAndPlaceholderValuesAndKeepsTheRest) {
  StubSession t(kExec);
  test::write_file(t.dir / ".env.example",
                   "TENANT_SETTINGS_ENCRYPTION_KEY=change-me\nTENANT_SETTINGS_ENCRYPTION_IV=\nJWT_SECRET=change-me\n");
  // Each reason for a draw occurs once: the first key still holds the template's change-me, the
  // second is empty and JWT_REFRESH_SECRET is absent. JWT_SECRET has a value of its own and must
  // survive.
  test::write_file(t.dir / ".env",
                   "TENANT_SETTINGS_ENCRYPTION_KEY=change-me\nTENANT_SETTINGS_ENCRYPTION_IV=\nJWT_SECRET=kept\n");
  ASSERT_TRUE(generate_secrets(t.s()));
  EXPECT_EQ(t.out.str(),
            "Generated 3 secret(s): TENANT_SETTINGS_ENCRYPTION_KEY, TENANT_SETTINGS_ENCRYPTION_IV, "
            "JWT_REFRESH_SECRET.\n");
  auto env = env_of(t);
  EXPECT_EQ(env["JWT_SECRET"], "kept");
  const std::pair<const char*, size_t> want[] = {
      {"TENANT_SETTINGS_ENCRYPTION_KEY", 32}, {"TENANT_SETTINGS_ENCRYPTION_IV", 16}, {"JWT_REFRESH_SECRET", 32}};
  std::set<std::string> distinct;
  for (const auto& [key, bytes] : want) {
    EXPECT_EQ(decoded_length(env[key]), bytes) << key << "=" << env[key];
    distinct.insert(env[key]);
  }
  EXPECT_EQ(distinct.size(), 3u);
  auto calls = t.calls();
  ASSERT_EQ(calls.size(), 3u);
  // The second call draws the IV, hence 16 bytes instead of 32. -T turns off the terminal that
  // compose exec would otherwise allocate, and the working directory lets compose find its
  // project.
  EXPECT_EQ(calls[1]["args"], json({"compose", "exec", "-T", "tools", "openssl", "rand", "-base64", "16"}));
  EXPECT_EQ(calls[1]["cwd"], t.dir.path());

  // A second run changes nothing.
  const std::string before = test::read_file(t.dir / ".env");
  t.out.str("");
  ASSERT_TRUE(generate_secrets(t.s()));
  EXPECT_EQ(t.out.str(), "All secrets already generated - keeping the existing values.\n");
  EXPECT_EQ(test::read_file(t.dir / ".env"), before);
  EXPECT_EQ(t.calls().size(), 3u);
}

TEST(GenerateSecrets, NothingIsWrittenUntilEveryValueIsDrawn) {
  struct Case {
    json second_draw;
    std::string want;
  } cases[] = {
      {{{"exit", 1}, {"stderr", "service \"tools\" is not running\n"}},
       "generating TENANT_SETTINGS_ENCRYPTION_IV: exit status 1: service \"tools\" is not running"},
      {{{"stdout", " \n"}}, "openssl returned no output for TENANT_SETTINGS_ENCRYPTION_IV"},
  };
  for (const auto& c : cases) {
    // The draw fails either by its exit status or by printing only whitespace, which counts as no
    // output even when the command succeeds.
    json second = c.second_draw;
    second["program"] = "docker";
    second["args_prefix"] = {"compose", "exec"};
    second["nth"] = 2;
    // The rule for the second call stands ahead of the general one, so the first draw runs openssl
    // and succeeds. .env must stay at A=1 all the same: the value already drawn may not reach it
    // alone.
    json rules = json::array({second, kExec[0]});
    StubSession t(rules);
    test::write_file(t.dir / ".env", "A=1\n");
    Status st = generate_secrets(t.s());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(test::read_file(t.dir / ".env"), "A=1\n");
    EXPECT_EQ(t.out.str(), "");
  }
  // A missing .env is found before the first draw, so no program runs.
  StubSession t(kExec);  // no .env
  EXPECT_FALSE(generate_secrets(t.s()));
  EXPECT_TRUE(t.calls().empty());
}

TEST(GatewaySecret, GeneratedOnceThenKeptOrReplacedByTheOption) {
  StubSession t(kExec);
  test::write_file(t.dir / ".env", "GATEWAY_SHARED_SECRET=\n");
  ASSERT_TRUE(setup_gateway_secret(t.s()));
  EXPECT_EQ(t.out.str(), "Generated GATEWAY_SHARED_SECRET.\n");
  std::string value = env_of(t)["GATEWAY_SHARED_SECRET"];
  EXPECT_EQ(value.size(), 64u);
  EXPECT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos) << value;
  EXPECT_EQ(t.calls().at(0)["args"], json({"compose", "exec", "-T", "tools", "openssl", "rand", "-hex", "32"}));

  // The cases run in order on one session and one .env. An option equal to the stored value counts
  // as no change; a different one replaces it, so that case has to come last, since the others
  // expect the generated value.
  struct Case {
    std::string option;
    std::string want_out;
    std::string want_value;
  } cases[] = {
      {"", "GATEWAY_SHARED_SECRET already set - keeping the existing value.\n", value},
      {value, "GATEWAY_SHARED_SECRET already set - keeping the existing value.\n", value},
      {"given-secret", "Using the provided GATEWAY_SHARED_SECRET.\n", "given-secret"},
  };
  for (const auto& c : cases) {
    t.out.str("");
    t.s().options.gateway_shared_secret = c.option;
    ASSERT_TRUE(setup_gateway_secret(t.s()));
    EXPECT_EQ(t.out.str(), c.want_out);
    EXPECT_EQ(env_of(t)["GATEWAY_SHARED_SECRET"], c.want_value);
  }
  EXPECT_EQ(t.calls().size(), 1u);
}

TEST(ConfigureSecrets, AllOrNoneGivenOrEntered) {
  // This order is shared by given, by the typed lines and by feature_env_keys, which is compared
  // as a sequence.
  const std::vector<std::string> keys{"TENANT_SETTINGS_ENCRYPTION_KEY", "TENANT_SETTINGS_ENCRYPTION_IV", "JWT_SECRET",
                                      "JWT_REFRESH_SECRET"};
  struct Case {
    const char* name;
    std::vector<std::string> given;
    bool ask;
    std::string input;
    std::string want_error;
    // False also for two successes: without given values nothing is recorded, and generate_secrets
    // is left to draw them. After a failure nothing may be recorded either, even when the first
    // value was already typed.
    bool recorded;
  } cases[] = {
      {"only one given",
       {"", "", "j", ""},
       true,
       "",
       "existing secrets must be complete: provide all of "
       "--tenant-encryption-key, --tenant-encryption-iv, --jwt-secret, --jwt-refresh-secret (a previous "
       "installation has no empty secret)",
       false},
      {"all given", {"k", "iv", "j", "r"}, false, "", "", true},
      {"none, not asked", {"", "", "", ""}, false, "", "", false},
      {"none, generate chosen", {"", "", "", ""}, true, "\n", "", false},
      {"none, entered", {"", "", "", ""}, true, "2\nk\niv\nj\nr\n", "", true},
      {"none, one entered empty",
       {"", "", "", ""},
       true,
       "2\nk\n\n",
       "TENANT_SETTINGS_ENCRYPTION_IV (base64 16-byte) cannot be empty",
       false},
  };
  for (const auto& c : cases) {
    StubSession t(json::array(), c.input);
    Options& o = t.s().options;
    o.tenant_encryption_key = c.given[0];
    o.tenant_encryption_iv = c.given[1];
    o.jwt_secret = c.given[2];
    o.jwt_refresh_secret = c.given[3];
    Status st = configure_secrets(t.s(), c.ask);
    EXPECT_EQ(st ? "" : st.error().message(), c.want_error) << c.name;
    if (!c.recorded) {
      EXPECT_TRUE(t.s().feature_env_keys.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(t.s().feature_env_keys, keys) << c.name;
    EXPECT_EQ(t.s().feature_env_values["TENANT_SETTINGS_ENCRYPTION_IV"], "iv");
    EXPECT_NE(t.out.str().find("Using the provided secrets: TENANT_SETTINGS_ENCRYPTION_KEY, "
                               "TENANT_SETTINGS_ENCRYPTION_IV, JWT_SECRET, JWT_REFRESH_SECRET - the Generate secrets "
                               "step will keep them.\n"),
              std::string::npos)
        << c.name;
  }
}

TEST(AskGatewaySecret, MenuOnlyWhenNeeded) {
  // Having the key is enough to skip the menu, even with an empty value, which
  // setup_gateway_secret fills later.
  const EnvValues with_key{{"GATEWAY_SHARED_SECRET", ""}};
  struct Case {
    const char* name;
    std::string option;
    // Null stands for no .env. The menu then appears even when ask is false; a given option
    // suppresses it even when ask is true.
    const EnvValues* current;
    bool ask;
    std::string input;
    bool menu;
    std::string want_option;
  } cases[] = {
      {"option given", "g", nullptr, true, "", false, "g"},
      {"kept configuration with the key", "", &with_key, false, "", false, ""},
      {"kept configuration without .env", "", nullptr, false, "\n", true, ""},
      {"reconfigured, generate", "", &with_key, true, "1\n", true, ""},
      {"reconfigured, entered", "", &with_key, true, "2\n typed \n", true, "typed"},
  };
  for (const auto& c : cases) {
    StubSession t(json::array(), c.input);
    t.s().options.gateway_shared_secret = c.option;
    ASSERT_TRUE(ask_gateway_secret(t.s(), c.current, c.ask)) << c.name;
    // find returns 0 only when the output starts with the menu; with no menu it returns npos, and
    // the comparison is false.
    EXPECT_EQ(t.out.str().find("Gateway shared secret (proxy <-> services X-Gateway-Token):\n  1. Generate "
                               "automatically (default)\n  2. Enter an existing GATEWAY_SHARED_SECRET\n") == 0,
              c.menu)
        << c.name << ": " << t.out.str();
    EXPECT_EQ(t.s().options.gateway_shared_secret, c.want_option) << c.name;
  }
}

// No secret handed to the installer, by option or at a prompt, shows up in
// any program's arguments or in the output.
TEST(Secrets, NeverInArgvOrOutput) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one and getsockname reads it back. One listener
  // stands in for storage, database, SMTP and Redis: connections complete into the backlog
  // although nothing accepts them.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));

  const std::vector<std::string> secrets{"Opt-S3-Secret",     "Typed-Db-Pass",  "Opt-Smtp-Pass", "Typed-Redis-Pass",
                                         "Typed-Harbor-Pass", "Opt-Tenant-Key", "Opt-Tenant-Iv", "Opt-Jwt",
                                         "Opt-Jwt-Refresh",   "Opt-Gateway"};
  // Prompts: db password, redis password, harbor user and password.
  StubSession t(kExec, "Typed-Db-Pass\nTyped-Redis-Pass\nrobot\nTyped-Harbor-Pass\n", {{"registry", "localhost:5000"}});
  Options& o = t.s().options;
  o.s3_endpoint = "http://127.0.0.1:" + port;
  o.s3_access_key = "ak";
  o.s3_secret_key = secrets[0];
  o.s3_bucket = "b";
  o.s3_region = "r";
  o.db_host = o.smtp_host = o.redis_host = "127.0.0.1";
  o.db_port = o.smtp_port = o.redis_port = port;
  o.db_user = "u";
  o.db_name = "app";
  o.db_keycloak_name = "kc";
  o.smtp_user = "mailer";
  o.smtp_password = secrets[2];
  o.smtp_from = "f@x";
  o.redis_db = "0";
  o.tenant_encryption_key = secrets[5];
  o.tenant_encryption_iv = secrets[6];
  o.jwt_secret = secrets[7];
  o.jwt_refresh_secret = secrets[8];
  o.gateway_shared_secret = secrets[9];
  // Prompts consume the input line by line, so the database step has to run before Redis, and
  // harbor_login after both. configure_secrets asks nothing, because all four of its options are
  // set.
  ASSERT_TRUE(apply_external_storage(t.s()));
  ASSERT_TRUE(apply_external_database(t.s()));
  ASSERT_TRUE(apply_external_smtp(t.s()));
  ASSERT_TRUE(apply_external_redis(t.s()));
  ASSERT_TRUE(configure_secrets(t.s(), true));
  ASSERT_TRUE(harbor_login(t.s()));
  // update_env_values puts the four secrets into .env first, so generate_secrets finds them there
  // and draws nothing.
  test::write_file(t.dir / ".env", "");
  ASSERT_TRUE(update_env_values(t.s(), t.s().feature_env_keys, t.s().feature_env_values));
  ASSERT_TRUE(generate_secrets(t.s()));
  ASSERT_TRUE(setup_gateway_secret(t.s()));
  ::close(fd);

  auto env = env_of(t);
  EXPECT_EQ(env["DB_PASSWORD"], "Typed-Db-Pass");
  EXPECT_EQ(env["GATEWAY_SHARED_SECRET"], "Opt-Gateway");
  auto calls = t.calls();
  ASSERT_EQ(calls.size(), 1u);  // docker login only: every secret was given
  EXPECT_EQ(calls[0]["stdin"], "Typed-Harbor-Pass");
  for (const auto& secret : secrets) {
    // The secrets hold only letters, digits and hyphens, so JSON escaping in dump cannot hide one.
    for (const auto& call : calls) EXPECT_EQ(call["args"].dump().find(secret), std::string::npos) << secret;
    EXPECT_EQ(t.out.str().find(secret), std::string::npos) << secret << "\n" << t.out.str();
  }
}

}  // namespace
}  // namespace tandaru::installer
