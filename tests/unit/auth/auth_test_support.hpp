#pragma once
// Shared pieces of the auth unit tests: a temporary home with a context whose
// client secret is known, profiles pointing at a fake identity provider, and
// JWTs with chosen expiry.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/app_context.hpp"
#include "base/base64url.hpp"
#include "profile/profile_manager.hpp"
#include "support/temp_dir.hpp"

namespace tandaru::test {

inline std::string jwt_with_payload(const std::string& payload) {
  return base64url::encode(R"({"alg":"none"})") + "." + base64url::encode(payload) + ".sig";
}

inline std::string jwt_expiring_in(std::chrono::seconds from_now) {
  auto exp =
      std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() + from_now).time_since_epoch())
          .count();
  return jwt_with_payload(R"({"sub":"user","exp":)" + std::to_string(exp) + "}");
}

class AuthFixture : public ::testing::Test {
 protected:
  TempDir home;
  AppContext ctx;

  AuthFixture() {
    ctx.env = Env({{"HOME", home.path()}});
    ctx.settings = Settings(ctx.env, {{"client_secret", "s3cr/t"}}, {});
  }
  void add_profile(const std::string& name, const std::string& sso_url = "https://sso.invalid") {
    ASSERT_TRUE(profile::ProfileManager(home / ".tandaru")
                    .add_profile(name, "https://api.invalid", sso_url, "internal", "tandaru-cli"));
  }
  std::string token_file(const std::string& name) const {
    std::filesystem::create_directories(home / ".tandaru/tokens");
    return home / (".tandaru/tokens/" + name + ".json");
  }
};

}  // namespace tandaru::test
