/*
 * Writes the closing overview of the installation to the terminal, row by row. The addresses are
 * worked out first, because the app origin is the base of many later rows. Each external-service
 * flag in the session then chooses between the row of the local container, with its sign-in, and
 * the row of the external service, built from the options or from values the session kept. It
 * reads settings and session state and changes no file.
 */
#include "installer/stack/summary.hpp"

#include "base/text.hpp"
#include "installer/core/session.hpp"
#include "installer/stack/logo.hpp"
#include "installer/workdir/env_file.hpp"

namespace tandaru::installer {

void summary_row(Session& s, const std::string& label, const std::string& value) {
  s.term.write(text::pad_right(label, 15) + " : " + value + "\n");
}

Status print_build_summary(Session& s) {
  const Options& o = s.options;
  const ModeFlags& m = s.modes;
  // One setting serves as the fallback for every password row, whichever key is looked up.
  const std::string fallback_password = s.ctx.settings.get("summary_fallback_password");
  auto value = [&](const char* key, const std::string& fallback) { return env_value(s, key, fallback); };
  // Builds "user/password" for one row. The user name has its own fallback per service, while the
  // password falls back to the shared one.
  auto pair = [&](const char* user_key, const char* user_fallback, const char* password_key) {
    return value(user_key, user_fallback) + "/" + value(password_key, fallback_password);
  };

  const std::string nginx_port = value("TD_PORT_NGINX", "8100");
  const std::string app = env_origin(s, "APP_ORIGIN", "http://localhost:" + nginx_port);
  const std::string sso =
      env_origin(s, "VITE_KEYCLOAK_URL", env_origin(s, "SSO_ORIGIN", "http://localhost:" + nginx_port + "/sso"));
  const std::string minio = env_origin(s, "MINIO_ORIGIN", "http://minio.localhost:" + nginx_port);

  s.term.write(pick_logo(s) + "\n\n");
  if (m.database_external) {
    summary_row(s, "Database", o.db_host + ":" + o.db_port + "/" + o.db_name + " (" + o.db_user + ", external)");
  } else {
    summary_row(s, "Database",
                "localhost:" + value("TD_PORT_POSTGRES", "8101") + " (" +
                    pair("POSTGRES_USER", "postgres", "POSTGRES_PASSWORD") + ")");
  }
  summary_row(s, "App", app);
  summary_row(s, "BE", app + "/api/v1");
  summary_row(s, "Camunda", app + "/camunda (" + pair("CAMUNDA_USERNAME", "admin-camunda", "CAMUNDA_PASSWORD") + ")");
  s.term.warnf(
      "**Required:** Complete the first login to Camunda using the credentials above. This creates the initial user "
      "account required for other features.\n");
  if (m.keycloak_external) {
    auto realm = s.keycloak_details.find("KEYCLOAK_REALM");
    // A realm missing from the kept details leaves the name blank instead of dropping the row.
    summary_row(s, "Keycloak",
                sso + " (realm " + (realm == s.keycloak_details.end() ? std::string() : realm->second) + ", external)");
  } else {
    summary_row(s, "Keycloak",
                sso + " (" + pair("KEYCLOAK_ADMIN_USER", "admin-keycloak", "KEYCLOAK_ADMIN_PASSWORD") + ")");
  }
  // The session must hold a platform owner object by this step. An empty email leaves the row out
  // altogether.
  const std::string owner = s.platform_owner->email();
  if (!owner.empty()) {
    // A non-empty password means there is one to hand over, so the row is followed by the request
    // to save it. An empty one gives the note that the account already existed.
    if (!s.platform_owner->password().empty()) {
      s.platform_owner->show([&s](const std::string& email, const std::string& password) {
        summary_row(s, "Platform Owner", email + "/" + password);
      });
      s.term.warnf(
          "**Required:** Save the Platform Owner password now - it is shown only here and never again. Keycloak asks "
          "for a new one at the first login.\n");
    } else {
      summary_row(s, "Platform Owner", owner + " (already existed - password unchanged)");
    }
  }
  if (m.storage_external) {
    summary_row(s, "Storage",
                env_origin(s, "STORAGE_URL_PREFIX", s.storage_url_prefix) + " (bucket " + o.s3_bucket +
                    ", external - local minio not started)");
  } else {
    summary_row(s, "Minio (API)", minio);
    summary_row(s, "Minio (Console)",
                minio + "/console (" + pair("MINIO_ACCESS_KEY", "admin-minio", "MINIO_SECRET_KEY") + ")");
  }
  if (m.smtp_external) {
    summary_row(s, "SMTP", o.smtp_host + ":" + o.smtp_port + " (external, from " + o.smtp_from + ")");
  } else {
    summary_row(s, "Mailpit", app + "/mailpit");
  }
  // Unlike the other services, Redis has no row when it runs locally.
  if (m.redis_external)
    summary_row(s, "Redis", o.redis_host + ":" + o.redis_port + " (db " + o.redis_db + ", external)");
  summary_row(s, "Log Viewer", app + "/log (" + pair("LOG_USERNAME", "admin-log", "LOG_PASSWORD") + ")");
  summary_row(s, "Docs", s.ctx.settings.get("docs_url"));
  summary_row(s, "API Docs", app + "/studio/apidocs");
  return {};
}

}  // namespace tandaru::installer
