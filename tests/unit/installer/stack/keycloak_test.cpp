/*
 * Tests the Keycloak part of the installation: normalising a typed URL, provisioning through a
 * script run in the tools container, and storing the resulting realm and client values. Values
 * reach keycloak_details either from the script's output, by way of setup_keycloak, or from typed
 * answers in apply_external_keycloak; update_env_keycloak then writes them to .env, so one of the
 * two has to come first. Docker is a recording stub, and the registry and Keycloak servers are
 * local fakes. Several tests also check that passwords and client secrets stay out of the printed
 * output and the docker arguments.
 */
#include "installer/stack/keycloak.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "installer/workdir/env_file.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_registry.hpp"
#include "unit/installer/stub_session.hpp"

namespace tandaru::installer {
namespace {

using nlohmann::json;
using test::cert;
using test::Registry;
using testing::StubSession;

TEST(ParseKeycloakUrl, NormalisesAndDerivesTheContainerUrlAndDialAddress) {
  struct Case {
    // url is the cleaned text, container is the same address as seen from a container, and dial is
    // host:port for the connection check. For a typed https localhost with port 8443, container
    // swaps the host for host.docker.internal and keeps port and path, while dial is
    // localhost:8443. A missing port follows the scheme, 80 for http and 443 for https.
    std::string typed, url, container, dial;
  } cases[] = {
      {"sso.example.com/", "http://sso.example.com", "http://sso.example.com", "sso.example.com:80"},
      {"  https://sso.example.com/realms/  ", "https://sso.example.com/realms", "https://sso.example.com/realms",
       "sso.example.com:443"},
      {"https://localhost:8443/auth", "https://localhost:8443/auth", "https://host.docker.internal:8443/auth",
       "localhost:8443"},
      {"http://127.0.0.1", "http://127.0.0.1", "http://host.docker.internal", "127.0.0.1:80"},
      {"http://LocalHost/?x=1", "http://LocalHost/?x=1", "http://host.docker.internal/?x=1", "LocalHost:80"},
      {"[::1]", "http://[::1]", "http://host.docker.internal", "[::1]:80"},
      {"http://[::1]:8080/sso?kc_idp_hint=a", "http://[::1]:8080/sso?kc_idp_hint=a",
       "http://host.docker.internal:8080/sso?kc_idp_hint=a", "[::1]:8080"},
      {"sso+tls://localhost:9/x", "sso+tls://localhost:9/x", "sso+tls://host.docker.internal:9/x", "localhost:9"},
  };
  // Surrounding blanks and a final slash go, and http is assumed when no scheme is typed. The
  // slash in "/?x=1" stays in url because it is not at the end. LocalHost is recognised as this
  // machine whatever its case, yet url and dial keep the typed spelling.
  for (const auto& c : cases) {
    auto got = parse_keycloak_url(c.typed);
    ASSERT_TRUE(got) << c.typed << ": " << got.error().message();
    EXPECT_EQ(got->url, c.url) << c.typed;
    EXPECT_EQ(got->container, c.container) << c.typed;
    EXPECT_EQ(got->dial, c.dial) << c.typed;
  }
}

TEST(ParseKeycloakUrl, RejectsTextsWithoutAUsableHost) {
  // Messages quote the cleaned text, so the added scheme appears and three slashes shrink to two.
  // Control characters are shown as escapes: the expected raw strings hold a backslash and
  // letters, not the character itself. Port 99999 fails because ports end at 65535.
  const std::pair<std::string, std::string> cases[] = {
      {"http://", R"(invalid Keycloak URL "http://")"},
      {"http:///", R"(invalid Keycloak URL "http://")"},
      {"http://sso\x01.example.com", R"(invalid Keycloak URL "http://sso\x01.example.com")"},
      {"http://sso.example.com/a\tb", R"(invalid Keycloak URL "http://sso.example.com/a\tb")"},
      {"sso example.com", R"(invalid Keycloak URL "http://sso example.com")"},
      {"localhost:99999", R"(invalid Keycloak URL "http://localhost:99999")"},
  };
  for (const auto& [typed, want] : cases) {
    auto got = parse_keycloak_url(typed);
    ASSERT_FALSE(got) << typed << " gave " << got->url;
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(SetupOutput, ReadsTrimmedKeyLinesLastOneWinning) {
  // Blanks and carriage returns around a line are dropped, and the split is at the first "=", so
  // the later secret line yields "a=b" and replaces "first". KEYCLOAK_REALMS is a different key,
  // and the commented line does not count. The last line has no newline and must still be read.
  const std::string out =
      "Creating realm...\r\n"
      "  KEYCLOAK_REALM=tandaru\r\n"
      "KEYCLOAK_CLIENT_SECRET=first\n"
      "KEYCLOAK_CLIENT=onprem\n"
      "\tKEYCLOAK_CLIENT_SECRET=a=b \n"
      "KEYCLOAK_REALMS=other\n"
      "INTEGRATION_AUTH_CLIENT_ID=\n"
      "# PLATFORM_OWNER_PASSWORD=commented\n"
      "PLATFORM_OWNER_EMAIL=owner@tandaru.test";
  SetupOutput got = parse_setup_output(out);
  // A key printed with no value is kept as an empty string, while one that was not printed, here
  // INTEGRATION_AUTH_CLIENT_SECRET, has no entry.
  EXPECT_EQ(got.realm, (std::map<std::string, std::string>{{"KEYCLOAK_REALM", "tandaru"},
                                                           {"KEYCLOAK_CLIENT", "onprem"},
                                                           {"KEYCLOAK_CLIENT_SECRET", "a=b"},
                                                           {"INTEGRATION_AUTH_CLIENT_ID", ""}}));
  EXPECT_EQ(got.owner_email, "owner@tandaru.test");
  EXPECT_FALSE(got.owner_password);
}

TEST(SetupOutput, MasksTheSecretLinesOnly) {
  // The mask has a fixed width of eight stars, even for an empty value, so it reveals no length.
  // Leading blanks stay, but a masked line ending in "\r\n" comes out with "\n", while an unmasked
  // line is returned unchanged. The key must be whole and start the line, so
  // KEYCLOAK_CLIENT_SECRETS and "set ..." pass through.
  const std::pair<std::string, std::string> cases[] = {
      {"KEYCLOAK_CLIENT_SECRET=abc\n", "KEYCLOAK_CLIENT_SECRET=********\n"},
      {"  INTEGRATION_AUTH_CLIENT_SECRET=x=y\r\n", "  INTEGRATION_AUTH_CLIENT_SECRET=********\n"},
      {"PLATFORM_OWNER_PASSWORD=", "PLATFORM_OWNER_PASSWORD=********"},
      {"KEYCLOAK_CLIENT=onprem\n", "KEYCLOAK_CLIENT=onprem\n"},
      {"KEYCLOAK_CLIENT_SECRETS=abc\n", "KEYCLOAK_CLIENT_SECRETS=abc\n"},
      {"set KEYCLOAK_CLIENT_SECRET=abc\n", "set KEYCLOAK_CLIENT_SECRET=abc\n"},
      {"PLATFORM_OWNER_EMAIL=owner@tandaru.test\r\n", "PLATFORM_OWNER_EMAIL=owner@tandaru.test\r\n"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(mask_setup_line(line), want) << line;
}

TEST(SetupOutput, PlainEmailAddress) {
  // An address needs exactly one "@" and may hold no blanks or control characters; a dot in the
  // domain is not required. A leading hyphen is refused because the address becomes an argument of
  // the setup script, where it could be taken for an option.
  const std::pair<std::string, bool> cases[] = {
      {"owner@tandaru.test", true},
      {"o.w+1@x", true},
      {"-x@y", false},
      {"a@b@c", false},
      {"owner", false},
      {"a b@c", false},
      {"a@b\n", false},
      {"a\x7f@b", false},
      {"--help@x", false},
      {"", false},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(plain_email_address(address), want) << address;
}

// A session on the recording stubs whose docker records the admin password
// variable of its environment; `rules` answer the calls.
struct KeycloakRun {
  // Stays null when no address is wanted. Being declared before t, it is destroyed after it, so
  // the registry outlives the session that uses it.
  std::unique_ptr<Registry> registry;
  std::unique_ptr<StubSession> t;

  // `email` empty: no registry credentials, so no address is asked for.
  KeycloakRun(const json& rules, const std::string& email) {
    Settings::Map settings;
    if (!email.empty()) {
      registry = std::make_unique<Registry>(200, json{{"email", email}}.dump());
      settings = {{"registry", registry->host()}, {"ca_file", cert().cert}};
    } else {
      settings = {{"registry", "localhost:1"}};
    }
    t = std::make_unique<StubSession>(rules, "", settings);
    Env env = t->ctx.env;
    // Names the variable the docker stub reports under "env". It is set on a copy of the
    // environment, so a new runner has to be made from that copy for docker to see it.
    env.set("TANDARU_STUB_ENV", "KEYCLOAK_ADMIN_PASSWORD");
    t->ctx.runner = std::make_shared<SystemProcessRunner>(env);
    if (!email.empty()) {
      s().options.harbor_user = "robot";
      s().options.harbor_password = "robot-pw";
    }
  }
  Session& s() { return t->s(); }
  // Puts the session into the state that the external set-up would leave, so setup_keycloak can be
  // tested by itself. The URL is the container form, since the script runs inside one.
  void external() {
    s().modes.keycloak_external = true;
    s().keycloak_url_for_containers = "https://host.docker.internal:8443/sso";
    s().options.keycloak_admin_user = "kc-admin";
    s().options.keycloak_admin_password = "adm1n-pw";
  }
};

json script_rule(const std::string& out, int exit_code = 0) {
  return json::array({{{"program", "docker"}, {"stdout", out}, {"exit", exit_code}}});
}

TEST(SetupKeycloak, RunsTheScriptInToolsWithThePasswordOnlyInDockersEnvironment) {
  const std::vector<std::string> local{"compose", "exec", "-T", "-e", "KEYCLOAK_URL=http://keycloak:8080/sso"};
  // The last "-e" gives a name without a value, which makes docker take the value from its own
  // environment. The password thus stays out of the argument list, which other processes on the
  // machine may be able to read. The URL and user name are passed in plain form.
  const std::vector<std::string> external{"compose",
                                          "exec",
                                          "-T",
                                          "-e",
                                          "KEYCLOAK_URL=https://host.docker.internal:8443/sso",
                                          "-e",
                                          "KEYCLOAK_ADMIN_USER=kc-admin",
                                          "-e",
                                          "KEYCLOAK_ADMIN_PASSWORD"};
  const std::vector<std::string> script{"tools", "bash", "scripts/setup-keycloak.sh"};
  struct Case {
    const char* name;
    bool external;
    std::string email;
    std::vector<std::string> owner_args;
    std::string warning;  // "{host}": the registry host
  } cases[] = {
      {"local, no address", false, "", {}, "Could not read the localhost:1 credentials"},
      {"local, address", false, "owner@tandaru.test", {"--owner-email", "owner@tandaru.test"}, ""},
      {"external, address", true, "owner@tandaru.test", {"--owner-email", "owner@tandaru.test"}, ""},
      {"external, option-like address",
       true,
       "-x@y",
       {},
       "The {host} account email \"-x@y\" is not a plain address - skipping the Keycloak platform owner.\n"},
  };
  for (const auto& c : cases) {
    KeycloakRun run(script_rule("KEYCLOAK_REALM=tandaru\n"), c.email);
    if (c.external) run.external();
    ASSERT_TRUE(setup_keycloak(run.s())) << c.name;
    auto calls = run.t->calls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    std::vector<std::string> want = c.external ? external : local;
    want.insert(want.end(), script.begin(), script.end());
    want.insert(want.end(), c.owner_args.begin(), c.owner_args.end());
    EXPECT_EQ(calls[0]["args"], json(want)) << c.name;
    EXPECT_EQ(calls[0]["cwd"], run.t->dir.path()) << c.name;
    // An empty input keeps the script from consuming answers meant for the installer's later
    // prompts.
    EXPECT_EQ(calls[0]["stdin"], "") << c.name;
    // A local run must not have the variable set at all, so the expected object is empty rather
    // than holding an empty value.
    EXPECT_EQ(calls[0]["env"], (c.external ? json{{"KEYCLOAK_ADMIN_PASSWORD", "adm1n-pw"}} : json::object())) << c.name;
    EXPECT_EQ(calls[0]["args"].dump().find("adm1n-pw"), std::string::npos) << c.name;
    std::string warning = c.warning;
    // The fake registry's host is known at run time only, and registry is null in the case without
    // an address, so it is read just where the marker occurs; 6 is the marker's length.
    if (auto p = warning.find("{host}"); p != std::string::npos) warning.replace(p, 6, run.registry->host());
    const std::string out = run.t->out.str();
    EXPECT_EQ(out.substr(0, warning.size()), warning) << c.name << ": " << out;
    EXPECT_EQ(out.substr(warning.empty() ? 0 : out.find('\n') + 1), "KEYCLOAK_REALM=tandaru\n") << c.name;
  }
}

TEST(SetupKeycloak, ShowsTheOutputMaskedAndKeepsTheValues) {
  KeycloakRun run(script_rule("Creating realm tandaru...\r\n"
                              "  KEYCLOAK_REALM=tandaru\r\n"
                              "KEYCLOAK_CLIENT=onprem\n"
                              "KEYCLOAK_CLIENT_SECRET=first\n"
                              "KEYCLOAK_CLIENT_SECRET=cl1ent-s3cret\n"
                              "INTEGRATION_AUTH_CLIENT_ID=integration\n"
                              "INTEGRATION_AUTH_CLIENT_SECRET=int-s3cret\n"
                              "PLATFORM_OWNER_EMAIL=owner@tandaru.test\n"
                              "PLATFORM_OWNER_PASSWORD=0wner-pw\n"
                              "done"),
                  "");
  Session& s = run.s();
  s.keycloak_details["KEYCLOAK_REALM"] = "before";
  ASSERT_TRUE(setup_keycloak(s));
  const std::string out = run.t->out.str();
  // Skips the first line, the warning about missing registry credentials. Both secret lines are
  // masked although just the second value is kept.
  EXPECT_EQ(out.substr(out.find('\n') + 1),
            "Creating realm tandaru...\r\n"
            "  KEYCLOAK_REALM=tandaru\r\n"
            "KEYCLOAK_CLIENT=onprem\n"
            "KEYCLOAK_CLIENT_SECRET=********\n"
            "KEYCLOAK_CLIENT_SECRET=********\n"
            "INTEGRATION_AUTH_CLIENT_ID=integration\n"
            "INTEGRATION_AUTH_CLIENT_SECRET=********\n"
            "PLATFORM_OWNER_EMAIL=owner@tandaru.test\n"
            "PLATFORM_OWNER_PASSWORD=********\n"
            "done");
  EXPECT_EQ(s.keycloak_details, (std::map<std::string, std::string>{{"KEYCLOAK_REALM", "tandaru"},
                                                                    {"KEYCLOAK_CLIENT", "onprem"},
                                                                    {"KEYCLOAK_CLIENT_SECRET", "cl1ent-s3cret"},
                                                                    {"INTEGRATION_AUTH_CLIENT_ID", "integration"},
                                                                    {"INTEGRATION_AUTH_CLIENT_SECRET", "int-s3cret"}}));
  EXPECT_EQ(s.platform_owner->email(), "owner@tandaru.test");
  EXPECT_EQ(s.platform_owner->password(), "0wner-pw");

  KeycloakRun failing(script_rule("KEYCLOAK_REALM=half\n", 3), "");
  Status st = setup_keycloak(failing.s());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 3");
  // The realm was printed before exit status 3 but is not kept, so update_env_keycloak cannot
  // write a half-finished set-up to .env.
  EXPECT_TRUE(failing.s().keycloak_details.empty());

  // A script that created the owner before failing: the password it printed
  // is kept for the way out (no later run can see it again).
  KeycloakRun late(
      script_rule("PLATFORM_OWNER_EMAIL=owner@tandaru.test\nPLATFORM_OWNER_PASSWORD=0wner-pw\nKEYCLOAK_REALM=half\n",
                  4),
      "");
  ASSERT_FALSE(setup_keycloak(late.s()));
  EXPECT_TRUE(late.s().keycloak_details.empty());
  EXPECT_EQ(late.s().platform_owner->email(), "owner@tandaru.test");
  EXPECT_EQ(late.s().platform_owner->password(), "0wner-pw");
}

TEST(SetupKeycloak, TheScriptSeesItsVariablesAndTheOwnerOption) {
  // The exec action runs the script for real instead of returning canned text, so a wrong input
  // shows up as the script's exit status.
  KeycloakRun run(json::array({{{"program", "docker"}, {"args_prefix", {"compose", "exec"}}, {"action", "exec"}}}),
                  "owner@tandaru.test");
  run.external();
  // Fails unless the container would see exactly these inputs; prints the
  // values the installer reads.
  test::write_file(run.t->dir / "scripts/setup-keycloak.sh", R"sh(set -eu
[ "$#" = 2 ] && [ "$1" = --owner-email ] && [ "$2" = owner@tandaru.test ] || { echo "args: $*" >&2; exit 11; }
[ "$KEYCLOAK_URL" = https://127.0.0.1:8443/sso ] || exit 12
[ "$KEYCLOAK_ADMIN_USER" = kc-admin ] || exit 13
[ "$KEYCLOAK_ADMIN_PASSWORD" = adm1n-pw ] || exit 14
[ -z "$(cat)" ] || exit 15
echo "KEYCLOAK_REALM=tandaru"
echo "KEYCLOAK_CLIENT_SECRET=from-script"
echo "PLATFORM_OWNER_EMAIL=$2"
echo "PLATFORM_OWNER_PASSWORD=new-owner-pw"
)sh");
  Status st = setup_keycloak(run.s());
  ASSERT_TRUE(st) << st.error().message() << run.t->out.str();
  EXPECT_EQ(run.t->out.str(),
            "KEYCLOAK_REALM=tandaru\nKEYCLOAK_CLIENT_SECRET=********\nPLATFORM_OWNER_EMAIL=owner@tandaru.test\n"
            "PLATFORM_OWNER_PASSWORD=********\n");
  EXPECT_EQ(run.s().keycloak_details["KEYCLOAK_CLIENT_SECRET"], "from-script");
  EXPECT_EQ(run.s().platform_owner->password(), "new-owner-pw");
}

TEST(UpdateEnvKeycloak, SetupThenUpdateWritesTheFiveKeys) {
  KeycloakRun run(script_rule("KEYCLOAK_REALM=tandaru\nKEYCLOAK_CLIENT=onprem\nKEYCLOAK_CLIENT_SECRET=c-s\n"
                              "INTEGRATION_AUTH_CLIENT_ID=integration\nINTEGRATION_AUTH_CLIENT_SECRET=i-s\n"
                              "PLATFORM_OWNER_EMAIL=owner@tandaru.test\nPLATFORM_OWNER_PASSWORD=0wner-pw\n"),
                  "");
  const std::string env_path = run.t->dir / ".env";
  test::write_file(env_path, "APP=1\n  KEYCLOAK_CLIENT=old\nKEYCLOAK_REALM=old\n# KEYCLOAK_CLIENT_SECRET=x\nZ=2");
  ASSERT_TRUE(setup_keycloak(run.s()));
  ASSERT_TRUE(update_env_keycloak(run.s()));
  // Old entries are replaced where they stand, and the indent of KEYCLOAK_CLIENT goes. A commented
  // key does not count as present, so KEYCLOAK_CLIENT_SECRET is appended with the two integration
  // keys. The file had no final newline and gets none.
  EXPECT_EQ(test::read_file(env_path),
            "APP=1\nKEYCLOAK_CLIENT=onprem\nKEYCLOAK_REALM=tandaru\n# KEYCLOAK_CLIENT_SECRET=x\nZ=2\n"
            "KEYCLOAK_CLIENT_SECRET=c-s\nINTEGRATION_AUTH_CLIENT_ID=integration\nINTEGRATION_AUTH_CLIENT_SECRET=i-s");
  EXPECT_EQ(run.s().platform_owner->email(), "owner@tandaru.test");
  EXPECT_EQ(run.s().platform_owner->password(), "0wner-pw");
  const std::string out = run.t->out.str();
  for (const char* secret : {"c-s", "i-s", "0wner-pw"}) {
    EXPECT_EQ(out.find(std::string("=") + secret), std::string::npos) << out;
  }
}

TEST(UpdateEnvKeycloak, NamesTheFirstMissingKeyAndLeavesEnvAlone) {
  const std::map<std::string, std::string> full{{"KEYCLOAK_REALM", "r"},
                                                {"KEYCLOAK_CLIENT", "c"},
                                                {"KEYCLOAK_CLIENT_SECRET", "cs"},
                                                {"INTEGRATION_AUTH_CLIENT_ID", "i"},
                                                {"INTEGRATION_AUTH_CLIENT_SECRET", "is"}};
  struct Case {
    // A blank value counts as missing. In the second case two keys are unusable and
    // KEYCLOAK_CLIENT is named, so the check puts the client before the integration keys and does
    // not follow the map's alphabetical order.
    std::vector<std::string> absent;
    std::vector<std::string> empty;
    std::string missing;
  } cases[] = {
      {{"INTEGRATION_AUTH_CLIENT_ID"}, {}, "INTEGRATION_AUTH_CLIENT_ID"},
      {{"INTEGRATION_AUTH_CLIENT_SECRET"}, {"KEYCLOAK_CLIENT"}, "KEYCLOAK_CLIENT"},
      {{}, {"INTEGRATION_AUTH_CLIENT_SECRET"}, "INTEGRATION_AUTH_CLIENT_SECRET"},
  };
  for (const auto& c : cases) {
    StubSession t;
    test::write_file(t.dir / ".env", "KEYCLOAK_REALM=old\n");
    t.s().keycloak_details = full;
    for (const auto& k : c.absent) t.s().keycloak_details.erase(k);
    for (const auto& k : c.empty) t.s().keycloak_details[k] = "";
    Status st = update_env_keycloak(t.s());
    ASSERT_FALSE(st) << c.missing;
    EXPECT_EQ(st.error().message(), "setup-keycloak.sh output does not contain " + c.missing);
    // All keys are checked before the file is touched, so a failure leaves no partly updated .env.
    EXPECT_EQ(test::read_file(t.dir / ".env"), "KEYCLOAK_REALM=old\n");
  }
}

TEST(ResolveKeycloakSetup, OptionOrMenu) {
  struct Case {
    std::string option;
    std::string input;
    bool script;
    std::string error;
  } cases[] = {
      {"SCRIPT", "", true, ""},
      {"Manual", "", false, ""},
      {"", "\n", true, ""},
      {"", "2\n", false, ""},
      {"auto", "", false, R"(--keycloak-setup must be "script" or "manual", got "auto")"},
  };
  for (const auto& c : cases) {
    StubSession t(json::array(), c.input);
    t.s().options.keycloak_setup = c.option;
    // Starts as the opposite of the expected value, so a call that does not set the flag is
    // caught.
    t.s().modes.keycloak_script_setup = !c.script;
    Status st = resolve_keycloak_setup(t.s());
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(st) << c.option << c.input;
    EXPECT_EQ(t.s().modes.keycloak_script_setup, c.script) << c.option << c.input;
  }
}

TEST(ApplyExternalKeycloak, ManualModeTakesTypedValuesAndShowsNoSecret) {
  test::FakeHttpServer server;
  const std::string p = std::to_string(server.port());
  // The lines answer realm, client id, client secret, integration id and integration secret; the
  // empty ones take the defaults tandaru and integration.
  StubSession t(json::array(), "\nclient\nc1ient-s3cret\n\nintegr-s3cret\n");
  Session& s = t.s();
  s.modes.keycloak_external = true;
  s.options.keycloak_url = "http://localhost:" + p + "/sso/";
  s.options.keycloak_setup = "manual";
  ASSERT_TRUE(apply_external_keycloak(s)) << t.out.str();
  // A newline follows the secret prompts and no others, because hidden input does not show the
  // Enter key; the typed secrets must not appear here.
  EXPECT_EQ(t.out.str(), "Checking connection to localhost:" + p +
                             "...\n"
                             "URL http://localhost:" +
                             p + "/sso is this machine - containers will reach it as http://host.docker.internal:" + p +
                             "/sso.\n"
                             "Keycloak realm (enter for tandaru): Keycloak client id (enter for onprem): "
                             "Keycloak client secret: \n"
                             "Integration client id (enter for integration): Integration client secret: \n"
                             "Keycloak set to external http://localhost:" +
                             p +
                             "/sso (realm & clients taken from your input) - the local keycloak container will not "
                             "be started.\n");
  // The option keeps the address as this machine sees it, without the final slash; the container
  // form goes into feature_env_values.
  EXPECT_EQ(s.options.keycloak_url, "http://localhost:" + p + "/sso");
  EXPECT_EQ(s.keycloak_details,
            (std::map<std::string, std::string>{{"KEYCLOAK_REALM", "tandaru"},
                                                {"KEYCLOAK_CLIENT", "client"},
                                                {"KEYCLOAK_CLIENT_SECRET", "c1ient-s3cret"},
                                                {"INTEGRATION_AUTH_CLIENT_ID", "integration"},
                                                {"INTEGRATION_AUTH_CLIENT_SECRET", "integr-s3cret"}}));
  EXPECT_EQ(s.feature_env_keys,
            (std::vector<std::string>{"KEYCLOAK_URL", "KEYCLOAK_ADMIN_USER", "KEYCLOAK_ADMIN_PASSWORD"}));
  // The typed realm and client values are not here: they wait in keycloak_details for
  // update_env_keycloak. The admin login is stored as empty because manual mode does not ask for
  // it.
  EXPECT_EQ(s.feature_env_values,
            (std::map<std::string, std::string>{{"KEYCLOAK_URL", "http://host.docker.internal:" + p + "/sso"},
                                                {"KEYCLOAK_ADMIN_USER", ""},
                                                {"KEYCLOAK_ADMIN_PASSWORD", ""}}));
}

TEST(ApplyExternalKeycloak, ScriptModeAsksForTheAdminLogin) {
  test::FakeHttpServer server;
  const std::string p = std::to_string(server.port());
  StubSession t(json::array(), "127.0.0.1:" + p + "\n\n\nadm1n-pw\n");
  Session& s = t.s();
  ASSERT_TRUE(apply_external_keycloak(s)) << t.out.str();
  EXPECT_EQ(t.out.str(), "Keycloak URL (e.g. https://sso.example.com): Checking connection to 127.0.0.1:" + p +
                             "...\n"
                             "URL http://127.0.0.1:" +
                             p + " is this machine - containers will reach it as http://host.docker.internal:" + p +
                             ".\n"
                             "Keycloak provisioning:\n"
                             "  1. Auto - create realm & clients via setup script (default)\n"
                             "  2. Manual - type existing realm/client values\n"
                             "Choose 1-2 (enter for 1): Keycloak admin username (enter for admin): "
                             "Keycloak admin password: \n"
                             "Keycloak set to external http://127.0.0.1:" +
                             p +
                             " (realm & clients will be provisioned by setup-keycloak.sh) - the local keycloak "
                             "container will not be started.\n");
  EXPECT_TRUE(s.modes.keycloak_script_setup);
  // The realm and clients are still to be provisioned by the script; setup_keycloak fills this map
  // later.
  EXPECT_TRUE(s.keycloak_details.empty());
  EXPECT_EQ(s.feature_env_values,
            (std::map<std::string, std::string>{{"KEYCLOAK_URL", "http://host.docker.internal:" + p},
                                                {"KEYCLOAK_ADMIN_USER", "admin"},
                                                {"KEYCLOAK_ADMIN_PASSWORD", "adm1n-pw"}}));
}

TEST(ApplyExternalKeycloak, StopsOnABadUrlOrAnUnreachableServer) {
  // The fake server is closed again at once, which leaves a port number that nothing listens on,
  // so the connection is refused.
  int closed = 0;
  {
    test::FakeHttpServer gone;
    closed = gone.port();
  }
  const std::pair<std::string, std::string> cases[] = {
      {"http://", R"(invalid Keycloak URL "http://")"},
      {"http://127.0.0.1:" + std::to_string(closed) + "/sso",
       "cannot reach 127.0.0.1:" + std::to_string(closed) + ": dial tcp 127.0.0.1:" + std::to_string(closed) +
           ": Connection refused\nCheck the address (and your network/VPN), then run again"},
  };
  for (const auto& [url, want] : cases) {
    StubSession t;
    t.s().options.keycloak_url = url;
    t.s().options.keycloak_setup = "script";
    Status st = apply_external_keycloak(t.s());
    ASSERT_FALSE(st) << url;
    EXPECT_EQ(st.error().message(), want);
    // A failed step records no keys, so nothing from the bad address is queued for .env. The login
    // is not asked for until the server has been reached.
    EXPECT_TRUE(t.s().feature_env_keys.empty()) << url;
    EXPECT_EQ(t.out.str().find("Keycloak admin"), std::string::npos) << t.out.str();
  }
}

}  // namespace
}  // namespace tandaru::installer
