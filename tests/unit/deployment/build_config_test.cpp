/*
 * Checks the reader that turns JSON text into a build configuration or an error with a message,
 * and the image name derived from the result. Together the tests draw the line between lenient and
 * strict: unknown, absent and null entries are accepted, while broken JSON or a known key of the
 * wrong type is refused.
 */
#include "deployment/build_config.hpp"

#include <gtest/gtest.h>

namespace tandaru::deployment {
namespace {

TEST(BuildConfig, ReadsEveryFieldAndIgnoresUnknownKeys) {
  auto config = parse_build_config(R"({
    "client_name": "acme",
    "image_docker_repository": "registry.example.test/onprem",
    "extra": {"anything": [1, 2]},
    "builds": [
      {"project_path": "./web", "repository_url": "ssh://git@h/web.git", "image_suffix": "frontend",
       "build_script": "npm ci && npm run build", "env_path": "config/web.env",
       "dockerfile_path": "docker/Dockerfile", "branch": "develop", "git_tag": true, "note": "x"},
      {"image_suffix": "backend", "branch": null}
    ]
  })");
  // Must stop the test on failure, as the lines below read the value.
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->client_name, "acme");
  EXPECT_EQ(config->image_docker_repository, "registry.example.test/onprem");
  ASSERT_EQ(config->builds.size(), 2u);
  const BuildTarget& web = config->builds[0];
  EXPECT_EQ(web.project_path, "./web");
  EXPECT_EQ(web.repository_url, "ssh://git@h/web.git");
  EXPECT_EQ(web.image_suffix, "frontend");
  EXPECT_EQ(web.build_script, "npm ci && npm run build");
  EXPECT_EQ(web.env_path, "config/web.env");
  EXPECT_EQ(web.dockerfile_path, "docker/Dockerfile");
  EXPECT_EQ(web.branch, "develop");
  EXPECT_TRUE(web.git_tag);
  const BuildTarget& api = config->builds[1];
  EXPECT_EQ(api.image_suffix, "backend");
  // The null branch reads like an absent key and leaves the string empty.
  EXPECT_EQ(api.branch, "");
  EXPECT_FALSE(api.git_tag);
  // Built as repository, slash, suffix, dash, client name.
  EXPECT_EQ(image_name(*config, web), "registry.example.test/onprem/frontend-acme");
}

TEST(BuildConfig, MissingKeysStayEmpty) {
  auto config = parse_build_config("{}");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->client_name, "");
  EXPECT_TRUE(config->builds.empty());
}

TEST(BuildConfig, RejectsMalformedInput) {
  // The first two texts are not complete JSON and the third is not an object. The others are valid
  // JSON in which one value, at the top or inside a build, has the wrong type.
  const char* cases[] = {
      "",
      "{\"client_name\": \"acme\",",
      "[]",
      R"({"client_name": 5})",
      R"({"builds": {}})",
      R"({"builds": ["x"]})",
      R"({"builds": [{"git_tag": "yes"}]})",
      R"({"builds": [{"image_suffix": ["a"]}]})",
  };
  for (const char* text : cases) {
    auto config = parse_build_config(text);
    ASSERT_FALSE(config) << text;
    EXPECT_FALSE(config.error().message().empty());
  }
}

}  // namespace
}  // namespace tandaru::deployment
