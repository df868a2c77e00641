/*
 * Compares the whole text of print_build_summary for a local stack, for no configuration files and
 * for external services. The values come from .env, then .env.example, then fallbacks, while
 * session state such as modes, options and platform_owner decides which rows appear and in which
 * form. SummaryFixture pins the random banner so that the rest can be compared exactly.
 */
#include "installer/stack/summary.hpp"

#include <gtest/gtest.h>

#include "installer/core/session.hpp"
#include "installer/stack/logo.hpp"
#include "unit/installer/fixture.hpp"

namespace tandaru::installer {
namespace {

using testing::InstallerFixture;

// Expected straight after the Camunda row in all three tests, with external services too.
const char* kCamundaNote =
    "**Required:** Complete the first login to Camunda using the credentials above. This creates the initial user "
    "account required for other features.\n";

struct SummaryFixture : InstallerFixture {
  SummaryFixture() {
    // Fb1 shows up in the rows where neither file sets a password, which makes the fallback
    // visible.
    ctx.settings =
        Settings(Env(), {{"docs_url", "https://docs.example.test"}, {"summary_fallback_password", "Fb1"}}, {});
    s().seams.rng.seed(7);
  }
  // The output after the banner, which must come first with an empty line.
  std::string rows() {
    // Seeded like the session's generator in the constructor, so this draw yields the banner the
    // summary prints. Call rows() once per fixture: a second call would find the first output
    // still in out and the session's generator further on.
    std::mt19937_64 rng(7);
    std::string banner = pick_logo(logos(), rng) + "\n\n";
    EXPECT_TRUE(print_build_summary(s()));
    std::string all = out.str();
    EXPECT_EQ(all.substr(0, banner.size()), banner);
    return all.substr(banner.size());
  }
};

TEST(Summary, LocalStackFromTheTemplate) {
  SummaryFixture f;
  test::write_file(f.dir / ".env.example",
                   "TD_PORT_NGINX=8100\nPUBLIC_SCHEME=http\nNGINX_DOMAIN=app.test\n"
                   "APP_ORIGIN=${PUBLIC_SCHEME}://${NGINX_DOMAIN}:${TD_PORT_NGINX}\n"
                   "SSO_ORIGIN=${APP_ORIGIN}/sso\nMINIO_ORIGIN=http://minio.app.test:8100\n"
                   "POSTGRES_PASSWORD=pgpw\nCAMUNDA_USERNAME=cam\nKEYCLOAK_ADMIN_PASSWORD=kcpw\nMINIO_ACCESS_KEY=mk\n");
  // .env expands against itself: a name it lacks becomes nothing.
  test::write_file(f.dir / ".env", "PUBLIC_SCHEME=https\nAPP_ORIGIN=${PUBLIC_SCHEME}://${NGINX_DOMAIN}\n");
  EXPECT_EQ(f.rows(), std::string("Database        : localhost:8101 (postgres/pgpw)\n"
                                  "App             : https://\n"
                                  "BE              : https:///api/v1\n"
                                  "Camunda         : https:///camunda (cam/Fb1)\n") +
                          kCamundaNote +
                          "Keycloak        : http://app.test:8100/sso (admin-keycloak/kcpw)\n"
                          "Minio (API)     : http://minio.app.test:8100\n"
                          "Minio (Console) : http://minio.app.test:8100/console (mk/Fb1)\n"
                          "Mailpit         : https:///mailpit\n"
                          "Log Viewer      : https:///log (admin-log/Fb1)\n"
                          "Docs            : https://docs.example.test\n"
                          "API Docs        : https:///studio/apidocs\n");
}

TEST(Summary, NoFilesGiveTheFallbacks) {
  SummaryFixture f;
  // An email without a password is the sign that the account already existed, so the row says so
  // instead of showing a password.
  f.s().platform_owner->set_email("owner@example.test");
  EXPECT_EQ(f.rows(), std::string("Database        : localhost:8101 (postgres/Fb1)\n"
                                  "App             : http://localhost:8100\n"
                                  "BE              : http://localhost:8100/api/v1\n"
                                  "Camunda         : http://localhost:8100/camunda (admin-camunda/Fb1)\n") +
                          kCamundaNote +
                          "Keycloak        : http://localhost:8100/sso (admin-keycloak/Fb1)\n"
                          "Platform Owner  : owner@example.test (already existed - password unchanged)\n"
                          "Minio (API)     : http://minio.localhost:8100\n"
                          "Minio (Console) : http://minio.localhost:8100/console (admin-minio/Fb1)\n"
                          "Mailpit         : http://localhost:8100/mailpit\n"
                          "Log Viewer      : http://localhost:8100/log (admin-log/Fb1)\n"
                          "Docs            : https://docs.example.test\n"
                          "API Docs        : http://localhost:8100/studio/apidocs\n");
}

TEST(Summary, EveryServiceExternal) {
  SummaryFixture f;
  // The port alone is enough to move the app address: scheme and host keep their fallbacks, and
  // 9000 replaces 8100 in the rows built on it.
  test::write_file(f.dir / ".env", "TD_PORT_NGINX=9000\nVITE_KEYCLOAK_URL=https://sso.example.test\n");
  ModeFlags& m = f.s().modes;
  // Each flag changes the rows: storage replaces both Minio rows, SMTP replaces Mailpit, the
  // database and Keycloak rows take another form, and Redis gets a row that a local stack does not
  // have.
  m.storage_external = m.database_external = m.keycloak_external = m.smtp_external = m.redis_external = true;
  Options& o = f.s().options;
  o.db_host = "db.example.test";
  o.db_port = "5432";
  o.db_name = "tandaru_db";
  o.db_user = "app";
  o.s3_bucket = "files";
  o.smtp_host = "smtp.example.test";
  o.smtp_port = "587";
  o.smtp_from = "no-reply@example.test";
  o.redis_host = "redis.example.test";
  o.redis_port = "6379";
  o.redis_db = "2";
  f.s().storage_url_prefix = "https://s3.example.test/files";
  f.s().keycloak_details["KEYCLOAK_REALM"] = "acme";
  f.s().platform_owner->set_email("owner@example.test");
  // With a password set, the row prints it after the email, and the note to save it follows.
  f.s().platform_owner->set_password("S3cret!");
  EXPECT_EQ(f.rows(),
            std::string("Database        : db.example.test:5432/tandaru_db (app, external)\n"
                        "App             : http://localhost:9000\n"
                        "BE              : http://localhost:9000/api/v1\n"
                        "Camunda         : http://localhost:9000/camunda (admin-camunda/Fb1)\n") +
                kCamundaNote +
                "Keycloak        : https://sso.example.test (realm acme, external)\n"
                "Platform Owner  : owner@example.test/S3cret!\n"
                "**Required:** Save the Platform Owner password now - it is shown only here and never again. "
                "Keycloak asks for a new one at the first login.\n"
                "Storage         : https://s3.example.test/files (bucket files, external - local minio not started)\n"
                "SMTP            : smtp.example.test:587 (external, from no-reply@example.test)\n"
                "Redis           : redis.example.test:6379 (db 2, external)\n"
                "Log Viewer      : http://localhost:9000/log (admin-log/Fb1)\n"
                "Docs            : https://docs.example.test\n"
                "API Docs        : http://localhost:9000/studio/apidocs\n");
}

}  // namespace
}  // namespace tandaru::installer
