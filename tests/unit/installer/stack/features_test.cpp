/*
 * Tests how the installer decides, for storage, database, Keycloak, SMTP and Redis, between a
 * bundled container and an external server, and how it carries that decision out. The tests act on
 * a Session whose modes, options and collected env values are shared by the calls under test, then
 * compare that session and the captured output. Modes are first derived from env values, then
 * changed by options or menus, and finally either kept, which loads details from .env, or applied.
 * set_modes_from_env has to run before apply_existing_details, since details are loaded for
 * external services and skipped for local ones.
 */
#include "installer/stack/features.hpp"

#include <gtest/gtest.h>

#include <array>

#include "installer/stack/external_services.hpp"
#include "unit/installer/fake_console.hpp"
#include "unit/installer/fixture.hpp"

namespace tandaru::installer {
namespace {

using testing::FakeConsole;
using testing::InstallerFixture;
using Modes = std::array<bool, 5>;  // storage, database, keycloak, smtp, redis

// Puts the named flags in a fixed order so one comparison covers all five. The expected arrays
// below, and the option arrays indexed through feature_specs(), rely on this same order.
Modes modes_of(const Session& s) {
  const ModeFlags& m = s.modes;
  return {m.storage_external, m.database_external, m.keycloak_external, m.smtp_external, m.redis_external};
}

void set_all_modes(Session& s, bool on) {
  for (const FeatureSpec& f : feature_specs()) s.modes.*f.external = on;
}

TEST(SetModesFromEnv, ExternalOnlyForValuesOtherThanTheLocalOnes) {
  // A value counts as local when it is empty or absent, equals the one in .env.example, or is a
  // known local form. Case matters for the Redis host: "redis" is local but "Redis" is external.
  // The nginx port matters too: with 9100 in .env, minio.localhost:9100 is local while
  // sso.localhost:8100 is external.
  struct Case {
    const char* name;
    std::string example;  // .env.example
    std::string env;      // .env (the nginx port)
    EnvValues values;
    Modes want;
  } cases[] = {
      {"the template's values",
       "DB_HOST=db-local\nEMAIL_HOST=mail-local\nREDIS_HOST=cache\nMINIO_ENDPOINT=s3-local\n",
       "",
       {{"DB_HOST", "db-local"},
        {"EMAIL_HOST", "mail-local"},
        {"REDIS_HOST", "cache"},
        {"MINIO_ENDPOINT", "s3-local"},
        {"KEYCLOAK_URL", "${SSO_ORIGIN}"}},
       {false, false, false, false, false}},
      {"the local forms",
       "",
       "",
       {{"DB_HOST", "postgres"},
        {"EMAIL_HOST", "mailpit"},
        {"REDIS_HOST", "redis"},
        {"MINIO_ENDPOINT", "${MINIO_DOMAIN}${BACKCHANNEL_PORT_SUFFIX}"},
        {"KEYCLOAK_URL", "${SSO_BACKCHANNEL_URL}"}},
       {false, false, false, false, false}},
      {"outside servers",
       "DB_HOST=db-local\n",
       "",
       {{"DB_HOST", "10.0.0.9"},
        {"EMAIL_HOST", "smtp.example.com"},
        {"REDIS_HOST", "Redis"},
        {"MINIO_ENDPOINT", "s3.example.com"},
        {"KEYCLOAK_URL", "https://sso.example.com"}},
       {true, true, true, true, true}},
      {"empty values", "", "", {{"DB_HOST", ""}, {"KEYCLOAK_URL", ""}}, {false, false, false, false, false}},
      {"the nginx port of .env",
       "",
       "TD_PORT_NGINX=9100\n",
       {{"MINIO_ENDPOINT", "minio.localhost:9100"}, {"KEYCLOAK_URL", "http://sso.localhost:8100"}},
       {false, false, true, false, false}},
  };
  for (const auto& c : cases) {
    InstallerFixture f;
    if (!c.example.empty()) test::write_file(f.dir / ".env.example", c.example);
    if (!c.env.empty()) test::write_file(f.dir / ".env", c.env);
    // Starting with every flag on shows that local values actively clear a flag; from the default,
    // an untouched flag would look the same.
    set_all_modes(f.s(), true);
    set_modes_from_env(f.s(), c.values);
    EXPECT_EQ(modes_of(f.s()), c.want) << c.name;
  }
}

TEST(ResolveFeatureToggles, ModeOptionsDecideTheirFeaturesAndTheMenuAsksTheRest) {
  struct Case {
    // Options are in feature order and are matched without regard to case; an empty one means the
    // option was not given. In the last case "external" is stored for storage before "remote db"
    // is refused, so the first flag stays true.
    std::array<const char*, 5> options;
    std::string error;  // "" when it succeeds without a menu
    Modes want;
  } cases[] = {
      {{"EXTERNAL", "local", "External", "LOCAL", "external"}, "", {true, false, true, false, true}},
      {{"s3", "", "", "", ""}, R"(--storage must be "local" or "external", got "s3")", {}},
      // Modes set by earlier options stay set.
      {{"external", "remote db", "", "", ""},
       R"(--database must be "local" or "external", got "remote db")",
       {true, false, false, false, false}},
  };
  for (const auto& c : cases) {
    InstallerFixture f;
    for (size_t i = 0; i < 5; ++i) f.s().options.*feature_specs()[i].option = c.options[i];
    auto got = resolve_feature_toggles(f.s(), false);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, ToggleChoice::kContinue);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
    EXPECT_EQ(f.out.str(), "");
    EXPECT_EQ(modes_of(f.s()), c.want) << c.options[0];
  }

  // Only --database given: the other four rows are asked, in feature order.
  InstallerFixture f("\n\n2\n\n");
  f.s().options.database = "external";
  auto got = resolve_feature_toggles(f.s(), false);
  ASSERT_TRUE(got) << got.error().message();
  // No newline follows the prompt, because the input is not echoed into the captured output; the
  // next menu starts right after it.
  auto menu = [](const char* name, const char* local, const char* external) {
    return std::string(name) + " mode:\n  1. " + local + "\n  2. " + external + "\nChoose 1-2 (enter for 1): ";
  };
  EXPECT_EQ(f.out.str(), menu("Storage", "Local minio container", "External MinIO/S3 server") +
                             menu("Keycloak", "Local keycloak container", "External Keycloak server") +
                             menu("SMTP", "Local mailpit container", "External SMTP server") +
                             menu("Redis", "Local redis container", "External Redis server"));
  // The four input lines go to storage, Keycloak, SMTP and Redis, so the "2" on the third turns on
  // SMTP; the database flag comes from the option.
  EXPECT_EQ(modes_of(f.s()), (Modes{false, true, false, true, false}));
}

TEST(ApplyExistingDetails, LoadsExternalServicesAndShowsTheKeptConfiguration) {
  // host.docker.internal appears in upper case for the database and twice in the Keycloak URL, as
  // host and as path, to show that matching ignores case and that only the host part is changed
  // for display.
  const EnvValues external{
      {"MINIO_ENDPOINT", "s3.example.com"},
      {"MINIO_BUCKET_NAME", "files"},
      {"DB_HOST", "HOST.DOCKER.INTERNAL"},
      {"DB_PORT", "5433"},
      {"DB_USER", "app"},
      {"DB_PASSWORD", "pw"},
      {"DB_NAME", "tandaru_db"},
      {"KEYCLOAK_DB_NAME", "kc_db"},
      {"KEYCLOAK_URL", "http://host.docker.internal:8080/host.docker.internal"},
      {"KEYCLOAK_ADMIN_USER", "env-admin"},
      {"KEYCLOAK_ADMIN_PASSWORD", "env-secret"},
      {"KEYCLOAK_REALM", "tandaru"},
      {"INTEGRATION_AUTH_CLIENT_ID", "integration"},
      {"EMAIL_HOST", "smtp.example.com"},
      {"EMAIL_PORT", "587"},
      {"EMAIL_FROM", "noreply@example.com"},
      {"EMAIL_USER", "mailer"},
      {"REDIS_HOST", "host.docker.internal"},
      {"REDIS_PORT", "6380"},
      {"REDIS_DB", "2"},
  };
  InstallerFixture f;
  Session& s = f.s();
  s.options.db_host = "typed-host";  // overwritten by .env
  // A typed admin name wins over KEYCLOAK_ADMIN_USER, unlike the database host above; the password
  // was not typed, so it comes from .env.
  s.options.keycloak_admin_user = "typed-admin";
  // Set beforehand so the check below proves that keeping the configuration turns the setup script
  // off.
  s.modes.keycloak_script_setup = true;
  set_modes_from_env(s, external);
  ASSERT_TRUE(apply_existing_details(s, external));
  // This machine is shown as localhost, although the session keeps host.docker.internal for
  // containers.
  EXPECT_EQ(f.out.str(),
            "Keeping current configuration (nothing changed), detected from .env:\n"
            "  Storage  : external (s3.example.com)\n"
            "  Database : external (localhost:5433/tandaru_db)\n"
            "  Keycloak : external (http://localhost:8080/host.docker.internal)\n"
            "  SMTP     : external (smtp.example.com:587)\n"
            "  Redis    : external (localhost:6380)\n");
  const Options& o = s.options;
  EXPECT_EQ(o.s3_bucket, "files");
  EXPECT_EQ(s.db_host_for_containers, "HOST.DOCKER.INTERNAL");
  EXPECT_EQ(o.db_user + "/" + o.db_password + "/" + o.db_keycloak_name, "app/pw/kc_db");
  EXPECT_EQ(s.keycloak_url_for_containers, "http://host.docker.internal:8080/host.docker.internal");
  EXPECT_EQ(o.keycloak_admin_user, "typed-admin");
  EXPECT_EQ(o.keycloak_admin_password, "env-secret");
  EXPECT_FALSE(s.modes.keycloak_script_setup);
  // All five keys are present even where .env lacks them: KEYCLOAK_CLIENT has no entry above and
  // becomes an empty string.
  EXPECT_EQ(s.keycloak_details, (std::map<std::string, std::string>{{"KEYCLOAK_REALM", "tandaru"},
                                                                    {"KEYCLOAK_CLIENT", ""},
                                                                    {"KEYCLOAK_CLIENT_SECRET", ""},
                                                                    {"INTEGRATION_AUTH_CLIENT_ID", "integration"},
                                                                    {"INTEGRATION_AUTH_CLIENT_SECRET", ""}}));
  EXPECT_EQ(o.smtp_from, "noreply@example.com");
  EXPECT_EQ(o.smtp_user, "");  // the SMTP login is not loaded
  EXPECT_EQ(s.redis_host_for_containers, "host.docker.internal");
  EXPECT_EQ(o.redis_db, "2");
  EXPECT_TRUE(s.feature_env_keys.empty());

  // Local services load nothing.
  InstallerFixture local;
  const EnvValues local_values{{"DB_HOST", "postgres"}, {"STORAGE_URL_PREFIX", "http://x"}, {"REDIS_PORT", "1"}};
  local.s().options.db_host = "typed-host";
  set_modes_from_env(local.s(), local_values);
  ASSERT_TRUE(apply_existing_details(local.s(), local_values));
  EXPECT_EQ(local.out.str(),
            "Keeping current configuration (nothing changed), detected from .env:\n"
            "  Storage  : local\n  Database : local\n  Keycloak : local\n  SMTP     : local\n  Redis    : local\n");
  EXPECT_EQ(local.s().options.db_host, "typed-host");
  EXPECT_EQ(local.s().storage_url_prefix, "");
  EXPECT_EQ(local.s().options.redis_port, "");
}

const EnvValues kExternalDatabase{{"DB_HOST", "10.0.0.9"}, {"DB_PORT", "5432"}, {"DB_NAME", "tandaru_db"}};
constexpr const char* kExistingMenu =
    "Existing installation found (.env present):\n"
    "  1. Do nothing - keep current configuration (default)\n"
    "  2. Reconfigure features\n"
    "  3. Update the public domain (app, studio, sso)\n"
    "Choose 1-3 (enter for 1): ";

TEST(ResolveFeatureSelection, ExistingInstallationMenu) {
  {
    InstallerFixture f("\n");
    set_modes_from_env(f.s(), kExternalDatabase);
    auto keep = resolve_feature_selection(f.s(), kExternalDatabase, f.dir / ".env");
    ASSERT_TRUE(keep) << keep.error().message();
    // True tells the caller to keep what is there, so no feature is to be applied; false, as in
    // the last block, means modes were chosen anew.
    EXPECT_TRUE(*keep);
    EXPECT_EQ(f.out.str(), std::string(kExistingMenu) +
                               "Keeping current configuration (nothing changed), detected from .env:\n"
                               "  Storage  : local\n  Database : external (10.0.0.9:5432/tandaru_db)\n"
                               "  Keycloak : local\n  SMTP     : local\n  Redis    : local\n");
  }
  {
    InstallerFixture f("3\n");
    auto keep = resolve_feature_selection(f.s(), kExternalDatabase, f.dir / ".env.backup-20250107-090502");
    ASSERT_FALSE(keep);
    // The domain choice comes back as an error with its own marker, so a caller has to test for it
    // before treating the result as a failure.
    EXPECT_TRUE(keep.error().is(kUpdateDomainRequested));
    // The first 50 characters end after the date, which is enough to show that the menu names the
    // file passed in rather than a fixed .env.
    EXPECT_EQ(f.out.str().substr(0, 50), "Existing installation found (.env.backup-20250107-");
  }
  {
    // A mode option skips the existing-installation menu; no Back is offered.
    InstallerFixture f("\n\n\n\n");
    // The four empty lines answer storage, database, Keycloak and SMTP; Redis is not asked because
    // its option is given.
    f.s().options.redis = "external";
    auto keep = resolve_feature_selection(f.s(), kExternalDatabase, f.dir / ".env");
    ASSERT_TRUE(keep) << keep.error().message();
    EXPECT_FALSE(*keep);
    EXPECT_EQ(f.out.str().find("Existing installation"), std::string::npos);
    EXPECT_EQ(f.out.str().rfind("Storage mode:", 0), 0u) << f.out.str();
    EXPECT_TRUE(f.s().modes.redis_external);
  }
}

TEST(ResolveFeatureSelection, BackFromTheTogglesRestoresTheModesOfEnv) {
  InstallerFixture f;
  std::ostringstream out;
  std::istringstream in;
  // This menu is driven by single key presses, so the test builds its own console, terminal and
  // session instead of using the fixture's session.
  auto console = std::make_unique<FakeConsole>();
  // Reconfigure; flip storage and database, go down past Continue to Back;
  // then keep the configuration.
  for (const char* k :
       {"\033[B", "\r", " ", "\033[B", " ", "\033[B", "\033[B", "\033[B", "\033[B", "\033[B", "\r", "\r"})
    console->keys.emplace_back(std::string(k));
  // The keys have to be queued before this line, since the move leaves console empty. In the
  // toggle list the five moves after the second space go from database over Keycloak, SMTP, Redis
  // and Continue to Back; the last Enter takes the default of the reopened menu.
  Terminal term(out, in, true, std::move(console));
  Session s(f.ctx, term, default_step_ops());
  s.options.dir = f.dir.path();
  set_modes_from_env(s, kExternalDatabase);

  auto keep = resolve_feature_selection(s, kExternalDatabase, f.dir / ".env");
  ASSERT_TRUE(keep) << keep.error().message();
  EXPECT_TRUE(*keep);
  // Both flips are undone: without the restore, the result would be storage true and database
  // false.
  EXPECT_EQ(modes_of(s), (Modes{false, true, false, false, false}));
  const std::string shown = out.str();
  size_t menus = 0;
  for (size_t p = shown.find("Existing installation found"); p != std::string::npos;
       p = shown.find("Existing installation found", p + 1))
    ++menus;
  EXPECT_EQ(menus, 2u) << shown;
  EXPECT_NE(shown.find("Features - choose which resources run locally or point to external servers:"),
            std::string::npos);
  EXPECT_NE(shown.find("  Database : external (10.0.0.9:5432/tandaru_db)\n"), std::string::npos) << shown;
}

TEST(ApplyFeatureModes, LocalDefaultsInFeatureOrderAndTheFirstFailingSetUpStops) {
  InstallerFixture f;
  test::write_file(f.dir / ".env.example", "DB_HOST=postgres\nMINIO_ENDPOINT=minio:9000\nKEYCLOAK_URL=http://kc\n");
  ASSERT_TRUE(apply_feature_modes(f.s()));
  EXPECT_EQ(f.out.str(),
            "Using the bundled local minio container.\n"
            "Using the bundled local postgres container.\n"
            "Using the bundled local keycloak container.\n"
            "Using the bundled local mailpit container.\n"
            "Using the bundled local redis container.\n");
  std::vector<std::string> want;
  for (const FeatureSpec& spec : feature_specs()) want.insert(want.end(), spec.keys.begin(), spec.keys.end());
  EXPECT_EQ(f.s().feature_env_keys, want);
  EXPECT_EQ(f.s().feature_env_values["DB_HOST"], "postgres");
  EXPECT_EQ(f.s().feature_env_values["KEYCLOAK_URL"], "http://kc");
  EXPECT_EQ(f.s().feature_env_values["REDIS_HOST"], "");  // not in the template

  // An external database that fails: storage was applied, nothing after it.
  InstallerFixture failing;
  Options& o = failing.s().options;
  o.db_host = "127.0.0.1";
  o.db_port = "5432";
  o.db_user = "u";
  o.db_password = "p";
  // The name is the part that gets refused, so the test needs no database listening on port 5432.
  o.db_name = "bad-name";
  o.db_keycloak_name = "kc";
  failing.s().modes.database_external = true;
  Status st = apply_feature_modes(failing.s());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("--db-name \"bad-name\""), std::string::npos) << st.error().message();
  EXPECT_EQ(failing.out.str(), "Using the bundled local minio container.\n");
  // Keys are recorded as a feature completes; the failing database leaves none behind, so the list
  // holds storage's keys alone.
  EXPECT_EQ(failing.s().feature_env_keys, feature_env_keys(Feature::kStorage));
}

}  // namespace
}  // namespace tandaru::installer
