// `addon list` and `addon publish` of the Windows build against the fake
// platform: the folder walk, the archive and the upload on Windows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/zip.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "unit/auth/auth_test_support.hpp"
#include "wine/wine_runner.hpp"

namespace tandaru::test {
namespace {

// The fixture fills a new state folder with one active profile and an unexpired token, so a test
// can run the program at once without signing in. Both tests take the same path: put an answer on
// the fake server, run the program with a tenant id on standard input, compare its whole output,
// then look at the request the server recorded. The answer has to be in place before the run,
// because the run is what sends the request.
const std::string kUpload = "/api/v1/integration/addons/upload";

class WineAddon : public ::testing::Test {
 protected:
  WineRunner t;
  FakeHttpServer platform;  // the integration API and the identity provider
  TempDir work;
  // Good for an hour, so the program has no cause to renew it. A renewal would go to the same fake
  // server and break the count of one request in both tests.
  const std::string access = jwt_expiring_in(std::chrono::seconds(3600));

  void SetUp() override {
    t.set_env("TANDARU_CLIENT_SECRET", "test-secret");
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // Both addresses lead to the one fake server. The profile is already active, which is why the
    // tests name no profile on the command line.
    list.push_back({{"name", "prod"},
                    {"url", platform.url()},
                    {"sso_url", platform.url()},
                    {"realm", "main"},
                    {"client_id", "cli"},
                    {"active", true}});
    std::filesystem::create_directories(t.state_dir() + "/tokens");
    write_file(t.state_dir() + "/profiles.json", list.dump(2));
    // The token file is tied to the profile by its name: tokens/prod.json belongs to the profile
    // prod.
    write_file(
        t.state_dir() + "/tokens/prod.json",
        nlohmann::ordered_json{{"access_token", access}, {"refresh_token", "r"}, {"token_type", "Bearer"}}.dump(2));
  }
};

TEST_F(WineAddon, ListAsksForTheTenantAndPrintsTheAddons) {
  platform.answer("GET", "/api/v1/integration/addons", 200,
                  R"({"success":true,"data":{"addons":[],"summary":{"total":0,"by_type":{}}}})");
  // The blanks around the tenant id are part of the test: the header checked below must hold just
  // "acme".
  auto r = t.run({"addon", "list"}, "  acme  \n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Piped input is not echoed, so no line break follows the prompt and the next message continues
  // on its line.
  EXPECT_EQ(r.out, "📋 Listing addons for profile: prod (" + platform.url() +
                       ")\n\nMasukan tenant id: 📦 No addons found. Create an addon with index.json file and "
                       "publish it.\n");
  auto requests = platform.requests();
  // Fatal on a mismatch, because requests[0] is read right after it.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-active-tenant"), "acme");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + access);
}

TEST_F(WineAddon, PublishPacksTheFolderAndUploadsIt) {
  platform.answer("POST", kUpload, 201, R"({"ok":true})");
  const std::string dir = work / "mön-addon";
  std::filesystem::create_directories(dir + "/views");
  std::filesystem::create_directories(dir + "/node_modules/dep");
  // The key is in mixed case here; the output and the addonkey form field must both have it as
  // "myaddon".
  write_file(dir + "/index.json", R"({"addon_key":"MyAddon","name":"My addon"})");
  write_file(dir + "/views/main.js", "export default {}\n");
  write_file(dir + "/views/größe.js", "export const size = 1;\n");
  // This file and the one under node_modules must stay out of the archive, as the list of names at
  // the end shows.
  write_file(dir + "/.env", "SECRET=1\n");
  write_file(dir + "/node_modules/dep/index.js", "x");

  const std::string win_dir = windows_path(dir);
  auto r = t.run({"addon", "publish", win_dir}, "tenant-42\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "📦 Publishing addon from " + win_dir + " to profile: prod (" + platform.url() +
                       ")...\n"
                       "🔍 Validating addon structure...\n"
                       "✓ Addon key: myaddon\n"
                       "📦 Creating addon package...\n"
                       "✓ Package created (0.00 MB)\n"
                       "Masukan tenant id: 📤 Uploading addon to server...\n"
                       "✅ Addon published successfully!\n"
                       "✅ Successfully published addon!\n"
                       "🎉 Your addon is now available on Tandaru platform\n");
  auto requests = platform.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.path, kUpload);
  EXPECT_EQ(req.header("Authorization"), "Bearer " + access);
  EXPECT_EQ(req.header("x-active-tenant"), "tenant-42");
  std::string archive_bytes;
  for (const auto& f : req.files) {
    if (f.name == "zipfile") archive_bytes = f.content;
    if (f.name == "addonkey") {
      EXPECT_EQ(f.content, "myaddon");
    }
  }
  auto archive = zip::Reader::open(archive_bytes);
  ASSERT_TRUE(archive) << archive.error().message();
  std::vector<std::string> names;
  // The names are compared as a vector, so the order of the entries counts too: index.json comes
  // first, and größe.js before main.js.
  for (const auto& e : archive->entries()) names.push_back(e.name);
  // Names with forward slashes and in UTF-8, whatever the system's own form.
  EXPECT_EQ(names, (std::vector<std::string>{"index.json", "views/größe.js", "views/main.js"}));
}

}  // namespace
}  // namespace tandaru::test
