#include "installer/core/options.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tandaru::installer {
namespace {

// A secret can come from the environment instead of the command line, which
// every user sees in the process list; a value on the command line wins,
// and only secrets are read this way.
TEST(Options, SecretsFromTheEnvironment) {
  EXPECT_EQ(option_env_name("db-password"), "TANDARU_DB_PASSWORD");
  EXPECT_EQ(option_env_name("keycloak-integration-client-secret"), "TANDARU_KEYCLOAK_INTEGRATION_CLIENT_SECRET");

  Env env({{"TANDARU_DB_PASSWORD", "from-env"},
           {"TANDARU_HARBOR_PASSWORD", "harbor-env"},
           {"TANDARU_JWT_SECRET", "jwt-env"},
           {"TANDARU_DB_HOST", "not-a-secret"},
           {"TANDARU_REDIS_PASSWORD", ""}});
  Options o;
  o.harbor_password = "typed";
  o.redis_password = "kept";
  apply_secret_env(o, env, [](const std::string& name) { return name == "harbor-password"; });
  EXPECT_EQ(o.db_password, "from-env");
  EXPECT_EQ(o.harbor_password, "typed");
  EXPECT_EQ(o.jwt_secret, "jwt-env");
  EXPECT_EQ(o.db_host, "");
  EXPECT_EQ(o.redis_password, "kept");  // an empty variable counts as unset

  std::set<std::string> secrets;
  for (const auto& spec : option_specs()) {
    if (spec.secret) secrets.insert(spec.name);
  }
  EXPECT_EQ(secrets,
            (std::set<std::string>{"harbor-password", "s3-secret-key", "db-password", "keycloak-admin-password",
                                   "keycloak-client-secret", "keycloak-integration-client-secret", "smtp-password",
                                   "redis-password", "tenant-encryption-key", "tenant-encryption-iv", "jwt-secret",
                                   "jwt-refresh-secret", "gateway-shared-secret"}));
  EXPECT_NE(secret_env_help().find("TANDARU_DB_PASSWORD"), std::string::npos);
}

// The lifecycle options come after the maintenance options, in this order.
TEST(Options, LifecycleOptionsFollowTheMaintenanceOptions) {
  std::vector<std::string> names;
  for (const auto& spec : option_specs()) names.emplace_back(spec.name);
  auto at = std::find(names.begin(), names.end(), "update-keycloak");
  ASSERT_NE(at, names.end());
  EXPECT_EQ(std::vector<std::string>(at + 1, names.end()),
            (std::vector<std::string>{"status", "start", "stop", "logs", "service", "follow", "uninstall", "volumes",
                                      "yes", "output"}));
}

}  // namespace
}  // namespace tandaru::installer
