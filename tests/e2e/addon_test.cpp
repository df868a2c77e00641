// `tandaru addon ...` run as a user would, against a fake platform, a fake
// identity provider and a fake distribution site.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/base64url.hpp"
#include "base/zip.hpp"
#include "support/fake_http_server.hpp"
#include "support/pty.hpp"
#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

namespace tandaru {
namespace {

using test::FakeHttpServer;
using test::RunResult;
using test::TempDir;
using test::ToolRunner;

// A JWT whose exp lies `seconds` from now (the signature is not checked).
std::string jwt(long long seconds, const std::string& id) {
  // The exp claim counts seconds since the Unix epoch, so jwt(3600, ...) gives a token that runs
  // out an hour from now.
  auto exp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      seconds;
  // The id goes into the jti claim, which keeps two tokens made in the same second with the same
  // lifetime apart; the retry test needs its old and new access tokens to differ.
  return base64url::encode(R"({"alg":"none"})") + "." +
         base64url::encode(R"({"exp":)" + std::to_string(exp) + R"(,"jti":")" + id + R"("})") + ".sig";
}

// Each test gets its own home, servers and work folder. The tests write the state files directly
// instead of running the profile and login commands. Because one server plays both the integration
// API and the identity provider, a single request list shows the order of uploads and token
// renewals.
class AddonE2E : public ::testing::Test {
 protected:
  ToolRunner tool;
  FakeHttpServer platform;  // the integration API and the identity provider
  FakeHttpServer dist;      // the distribution site
  TempDir work;

  AddonE2E() {
    // Template downloads go to the local distribution server. The console address is merely
    // printed in these tests, so it need not lead to a server.
    tool.set_env("TANDARU_DIST_URL", dist.url());
    tool.set_env("TANDARU_CONSOLE_URL", "https://console.example.test");
    tool.set_env("TANDARU_CLIENT_SECRET", "test-secret");
  }

  // profiles.json with the given names; the first is active.
  void profiles(const std::vector<std::string>& names, const std::string& url_suffix = "") {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (size_t i = 0; i < names.size(); ++i) {
      // A braced list whose elements are all pairs starting with a string becomes a JSON object
      // rather than an array, so each push adds one profile object.
      list.push_back({{"name", names[i]},
                      {"url", platform.url() + url_suffix},
                      {"sso_url", platform.url()},
                      {"realm", "main"},
                      {"client_id", "cli"},
                      {"active", i == 0}});
    }
    // The state folder is made by hand because the tool has not run yet in this home.
    std::filesystem::create_directories(tool.state_dir());
    test::write_file(tool.state_dir() + "/profiles.json", list.dump(2));
  }

  // Takes the place of a login. A test that wants the "Not logged in" answer leaves this call out.
  void token(const std::string& profile, const std::string& access, const std::string& refresh) {
    std::filesystem::create_directories(tool.state_dir() + "/tokens");
    nlohmann::ordered_json t = {{"access_token", access}, {"refresh_token", refresh}, {"token_type", "Bearer"}};
    test::write_file(tool.state_dir() + "/tokens/" + profile + ".json", t.dump(2));
    ::chmod((tool.state_dir() + "/tokens/" + profile + ".json").c_str(), 0600);
  }

  // Builds a folder with two files that belong in the package (index.json and views/main.js) and
  // two that do not (.env and the one below node_modules). The manifest is written as given, so a
  // test can pass an invalid one.
  std::string addon_folder(const std::string& manifest) {
    std::string dir = work / "my-addon";
    std::filesystem::create_directories(dir + "/views");
    std::filesystem::create_directories(dir + "/node_modules/dep");
    test::write_file(dir + "/index.json", manifest);
    test::write_file(dir + "/views/main.js", "export default {}\n");
    test::write_file(dir + "/.env", "SECRET=1\n");
    test::write_file(dir + "/node_modules/dep/index.js", "x");
    return dir;
  }

  // The path as the server sees it when the profile URL has no trailing slash.
  std::string upload_path() const { return "/api/v1/integration/addons/upload"; }
};

TEST_F(AddonE2E, HelpAndWordHandling) {
  // No profile has been written, so this also shows that help needs neither a profile nor a
  // session.
  RunResult r = tool.run({"addon"});
  EXPECT_EQ(r.exit_code, 0);
  // rfind with position 0 can match at the very start alone, which makes this a prefix test.
  EXPECT_EQ(r.out.rfind("Manage Tandaru addons including listing and publishing.\n", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");

  r = tool.run({"addon", "publish", "-h"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("Publish an addon to Tandaru platform.\n", 0), 0u);

  // The template address in the help text is built from the console setting, not from the
  // distribution URL.
  r = tool.run({"addon", "init", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("  Ensure addon template is available at: "
                       "https://console.example.test/brisel-cli/template/addons/main.zip\n"),
            std::string::npos)
      << r.out;
}

TEST_F(AddonE2E, PublishPacksAndUploadsWithTenantAndToken) {
  // The first name, prod, is active, but the command names staging and only staging has a token.
  // Success therefore shows that the profile word overrides the active one.
  profiles({"prod", "staging"});
  std::string access = jwt(3600, "a1");
  token("staging", access, jwt(7200, "r1"));
  platform.answer("POST", upload_path(), 201, R"({"ok":true})");
  // The key is lower-cased but its outer spaces are kept: "  MyAddon  " becomes "  myaddon  ",
  // both in the output and in the uploaded field.
  std::string dir = addon_folder(R"({"addon_key":"  MyAddon  ","name":"My addon","views":{"main":{"name":"Main"}}})");

  // "push" works as another word for publish, and the extra word after the folder has no effect on
  // the result.
  RunResult r = tool.run({"addon", "staging", "push", dir, "ignored"}, "tenant-42\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The upload line follows the tenant prompt directly because the answer comes through a pipe:
  // nothing echoes the line feed a user would type. The package is so small that its size rounds
  // to 0.00 MB.
  EXPECT_EQ(r.out, "📦 Publishing addon from " + dir + " to profile: staging (" + platform.url() +
                       ")...\n"
                       "🔍 Validating addon structure...\n"
                       "✓ Addon key:   myaddon  \n"
                       "📦 Creating addon package...\n"
                       "✓ Package created (0.00 MB)\n"
                       "Masukan tenant id: 📤 Uploading addon to server...\n"
                       "✅ Addon published successfully!\n"
                       "✅ Successfully published addon!\n"
                       "🎉 Your addon is now available on Tandaru platform\n");

  auto requests = platform.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, upload_path());
  EXPECT_EQ(req.header("Authorization"), "Bearer " + access);
  // The line feed that ended the typed answer is not part of the header.
  EXPECT_EQ(req.header("x-active-tenant"), "tenant-42");
  EXPECT_EQ(req.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  // The recorded parts are keyed by name; their order on the wire is checked
  // by the form's own unit test.
  ASSERT_EQ(req.files.size(), 2u);
  auto part = [&](const std::string& name) {
    for (const auto& f : req.files) {
      if (f.name == name) return f;
    }
    // A fatal ASSERT macro returns without a value and would not compile in this lambda, so the
    // failure is recorded and an empty part returned.
    ADD_FAILURE() << "no part " << name;
    return httplib::MultipartFormData{};
  };
  EXPECT_EQ(part("zipfile").filename, "addon.zip");
  EXPECT_EQ(part("zipfile").content_type, "application/octet-stream");
  // A plain form field has no file name; this is what sets it apart from the zip part.
  EXPECT_EQ(part("addonkey").filename, "");
  EXPECT_EQ(part("addonkey").content, "  myaddon  ");

  auto archive = zip::Reader::open(part("zipfile").content);
  ASSERT_TRUE(archive) << archive.error().message();
  std::vector<std::string> names;
  for (const auto& e : archive->entries()) names.push_back(e.name);
  // Comparing the full list proves the absence of .env and node_modules as well as the order,
  // which the next line uses: entry 1 is views/main.js.
  EXPECT_EQ(names, (std::vector<std::string>{"index.json", "views/main.js"}));
  EXPECT_EQ(*archive->read_all(1), "export default {}\n");
}

TEST_F(AddonE2E, UploadRejectedOnceIsRetriedAfterRenewalWithTheSameBody) {
  profiles({"prod"});
  // By its exp the old token is good for another hour, so it is the 401 and not the clock that
  // causes the renewal.
  token("prod", jwt(3600, "old"), jwt(7200, "r-old"));
  std::string renewed = jwt(3600, "new");
  platform.answer("POST", "/realms/main/protocol/openid-connect/token", 200,
                  R"({"access_token":")" + renewed + R"(","refresh_token":")" + jwt(7200, "r-new") +
                      R"(","token_type":"Bearer","expires_in":3600})");
  // The handler holds this counter by reference: the first upload makes it 1 and gets 401, the
  // second makes it 2 and gets 200.
  int uploads = 0;
  platform.on("POST", upload_path(),
              [&](const httplib::Request&, httplib::Response& res) { res.status = ++uploads == 1 ? 401 : 200; });
  std::string dir = addon_folder(R"({"addon_key":"key"})");

  // The input holds a single answer, so the tenant has to be kept for the retry; asking again
  // would meet the end of input.
  RunResult r = tool.run({"addon", "publish", dir}, "t1\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto requests = platform.requests();
  // Exactly three requests: upload, renewal, upload. A renewal in advance or a further retry would
  // change the count.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, upload_path());
  EXPECT_EQ(requests[1].path, "/realms/main/protocol/openid-connect/token");
  EXPECT_EQ(requests[2].path, upload_path());
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer " + renewed);
  ASSERT_EQ(requests[2].files.size(), 2u);
  // The retry sends the same form.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[2].files[i].name, requests[0].files[i].name);
    EXPECT_EQ(requests[2].files[i].content, requests[0].files[i].content);
  }
  // The renewed token must also reach the token file, so that the next command starts with it.
  EXPECT_NE(test::read_file(tool.state_dir() + "/tokens/prod.json").find(renewed), std::string::npos);
}

TEST_F(AddonE2E, PublishFailures) {
  profiles({"prod"});
  token("prod", jwt(3600, "a"), jwt(7200, "r"));
  // 41 characters, one more than the limit of 40.
  std::string dir = addon_folder(R"({"addon_key":"key","name":")" + std::string(41, 'n') + R"("})");
  RunResult r = tool.run({"addon", "publish", dir}, "t\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("❌ Failed to publish addon: addon validation failed: name max length is 40 characters\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Masukan tenant id"), std::string::npos);  // no prompt before packaging succeeded
  EXPECT_EQ(r.err, "");

  test::write_file(dir + "/index.json", R"({"addon_key":"key"})");
  // 204 is a success status in HTTP, yet the tool reports it as a failed upload. The body is
  // empty, so the message ends right after the colon and space.
  platform.answer("POST", upload_path(), 204, "");
  r = tool.run({"addon", "publish", dir}, "t\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("❌ Failed to publish addon: upload failed (status 204): \n"), std::string::npos) << r.out;

  // The manifest is valid by now, so the run gets as far as the prompt and fails there, before
  // anything is uploaded.
  r = tool.run({"addon", "publish", dir}, "");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("❌ Failed to publish addon: failed to read tenant id: EOF\n"), std::string::npos) << r.out;
}

TEST_F(AddonE2E, PublishPacksWhatWasValidatedAndNamesWhatItSkipsOrFindsSensitive) {
  profiles({"prod"});
  token("prod", jwt(3600, "a"), jwt(7200, "r"));
  platform.answer("POST", upload_path(), 201, "");
  std::string dir = addon_folder(R"({"addon_key":"key"})");
  test::write_file(work / "manifest.json", R"({"addon_key":"key"})");
  test::write_file(work / "notes.txt", "outside");
  // The link's target lies in the work folder beside my-addon, hence outside the folder being
  // packed.
  std::filesystem::create_symlink(work / "notes.txt", dir + "/notes.txt");
  // Opening a named pipe for reading can block until a writer appears, so it has to be recognised
  // by its type and passed over.
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
  // Names for the secrets warning. The expected text lists five of these six: .env.example does
  // not count as sensitive. The list there is sorted by path, unlike the order of creation here.
  for (const char* f : {".env.local", ".env.example", ".npmrc", "keys/id_rsa", "tls/server.pem", "app.key"}) {
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + f).parent_path());
    test::write_file(dir + "/" + f, "x");
  }

  RunResult ok = tool.run({"addon", "publish", dir}, "t\n");
  ASSERT_EQ(ok.exit_code, 0) << ok.out;
  EXPECT_NE(ok.out.find("📦 Creating addon package...\n"
                        "⚠️  Not packed: notes.txt (a link that leads outside the addon folder)\n"
                        "⚠️  Not packed: pipe (not a regular file)\n"
                        "✓ Package created (0.00 MB)\n"
                        "⚠️  The package includes files that look like secrets: .env.local, .npmrc, app.key, "
                        "keys/id_rsa, tls/server.pem - remove them from the folder if they must not be uploaded\n"
                        "Masukan tenant id: "),
            std::string::npos)
      << ok.out;
  // This count is the baseline for the last check, which expects that the refused run adds no
  // request.
  ASSERT_EQ(platform.requests().size(), 1u);

  // A manifest that validation reads but packing would leave out stops the
  // publish before the tenant question and the upload.
  std::filesystem::remove(dir + "/index.json");
  // The linked manifest has the same valid content as before, so the link itself is the one reason
  // for the refusal.
  std::filesystem::create_symlink(work / "manifest.json", dir + "/index.json");
  RunResult refused = tool.run({"addon", "publish", dir}, "t\n");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.out.find("⚠️  Not packed: index.json (a link that leads outside the addon folder)\n"),
            std::string::npos)
      << refused.out;
  EXPECT_NE(refused.out.find("❌ Failed to publish addon: addon validation failed: index.json would not be packed (a "
                             "link that leads outside the addon folder) - the platform would receive the addon "
                             "without the manifest that was checked\n"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(refused.out.find("Masukan tenant id"), std::string::npos);
  EXPECT_EQ(platform.requests().size(), 1u);
}

TEST_F(AddonE2E, SessionAndProfileChecks) {
  // Nothing has been written to the state folder at this point, so there is no profile to use.
  RunResult r = tool.run({"addon", "list"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "❌ no active profile configured. Please add and set an active profile first:\n"
            "  tandaru profile add <name> <url> <sso-url> <realm> <client-id>\n"
            "  tandaru profile use <name>\n");

  profiles({"prod"});
  // The word is unknown, but the missing session is reported first. The same command is run again
  // below with a token and then gets the "Unknown command" answer.
  r = tool.run({"addon", "frobnicate"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "❌ Not logged in to profile 'prod'\n💡 Login with: tandaru login prod\n");

  // A profile name without a command after it is answered with the known profiles, even though no
  // token exists yet.
  r = tool.run({"addon", "prod"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("Available profiles: prod\n"), std::string::npos);

  token("prod", jwt(3600, "a"), jwt(7200, "r"));
  r = tool.run({"addon", "frobnicate"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "❌ Unknown command: frobnicate\nAvailable commands: list, publish (or push), init\n");
  EXPECT_EQ(r.err, "");
  // These answers all come from local state: not even the runs with a valid token contacted the
  // platform.
  EXPECT_TRUE(platform.requests().empty());
}

TEST_F(AddonE2E, ListWithPromptedTenant) {
  // The profile URL ends in a slash here. The tool joins it with the API path as it stands, so the
  // server must answer on a path that begins with two slashes.
  profiles({"prod"}, "/");
  token("prod", jwt(3600, "a"), jwt(7200, "r"));
  platform.answer("GET", "//api/v1/integration/addons", 200,
                  R"({"success":true,"data":{"addons":[],"summary":{"total":0,"by_type":{}}}})");
  // The spaces around the typed tenant are trimmed before it is sent, as the header check below
  // shows.
  RunResult r = tool.run({"addon", "list"}, "  acme  \n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "📋 Listing addons for profile: prod (" + platform.url() +
                       "/)\n\nMasukan tenant id: 📦 No addons found. Create an addon with index.json file and "
                       "publish it.\n");
  auto requests = platform.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-active-tenant"), "acme");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

TEST_F(AddonE2E, InitFromTheTemplateWithoutAProfile) {
  // The leading "main/" is dropped on extraction, so main/index.json ends up as fresh/index.json.
  // The octal modes carry the Unix file type: 040000 for a folder and 0100000 for a regular file.
  // The script's 0104755 adds the set-user-ID bit, 04000, to 0755.
  auto archive = zip::write_archive({{"main/", "", "", true, 040755},
                                     {"main/index.json", "", R"({"addon_key":"new"})", false, 0100644},
                                     {"main/scripts/build.sh", "", "#!/bin/sh\n", false, 0104755}});
  ASSERT_TRUE(archive);
  dist.answer("GET", "/brisel-cli/template/addons/main.zip", 200, *archive, "application/zip");
  // The third argument is the working folder, against which the relative name "fresh" is resolved.
  RunResult r = tool.run({"addon", "init", "fresh"}, "", work.path());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "🚀 Initializing addon at fresh...\n"
            "📥 Downloading addon skeleton from MinIO...\n"
            "📦 Extracting addon template...\n"
            "✓ Addon skeleton extracted to fresh\n"
            "✅ Addon initialized successfully!\n"
            "📝 Edit index.json to customize your addon\n");
  EXPECT_EQ(test::read_file(work / "fresh/index.json"), R"({"addon_key":"new"})");
  // The set-user-ID bit from the archive is gone; the permission bits, execute included, remain.
  EXPECT_EQ(test::file_mode(work / "fresh/scripts/build.sh"), 0755);

  // The folder now has content. The output holds no download line, so the refusal comes before the
  // template is fetched.
  r = tool.run({"addon", "init", "fresh"}, "", work.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "🚀 Initializing addon at fresh...\n"
            "❌ Failed to initialize addon: directory is not empty - please use an empty directory\n");
}

TEST_F(AddonE2E, InitRefusesAnArchiveThatClimbsOut) {
  // The first entry is harmless, so the refusal has to come from the second one.
  auto archive = zip::write_archive(
      {{"index.json", "", "{}", false, std::nullopt}, {"../../escaped.txt", "", "evil", false, std::nullopt}});
  ASSERT_TRUE(archive);
  dist.answer("GET", "/brisel-cli/template/addons/main.zip", 200, *archive, "application/octet-stream");
  RunResult r = tool.run({"addon", "init", work / "a/b"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("❌ Failed to initialize addon: failed to extract skeleton: refusing archive entry "
                       "../../escaped.txt"),
            std::string::npos)
      << r.out;
  // From work/a/b, two steps up lead to work and one step up to work/a; the file must be in
  // neither place.
  EXPECT_FALSE(std::filesystem::exists(work / "escaped.txt"));
  EXPECT_FALSE(std::filesystem::exists(work / "a/escaped.txt"));
}

TEST_F(AddonE2E, TenantFromTheOptionTheArgumentOrTheEnvironmentWithStdinClosed) {
  profiles({"prod"});
  token("prod", jwt(3600, "a"), jwt(7200, "r"));
  platform.answer("GET", "/api/v1/integration/addons", 200,
                  R"({"success":true,"data":{"addons":[],"summary":{"total":0,"by_type":{}}}})");
  platform.answer("POST", upload_path(), 201, R"({"ok":true})");
  std::string dir = addon_folder(R"({"addon_key":"k","name":"K","views":{"main":{"name":"Main"}}})");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env_tenant;
    std::string sent;
  };
  // Each row holds the arguments, the environment value and the tenant expected at the server.
  // Together they give the order option, argument, environment: in the second row all three are
  // set and "t-eq" from the option wins. For publish, the free word is the folder and not a
  // tenant.
  const Case cases[] = {
      {{"addon", "list", "--tenant", "t-opt"}, std::nullopt, "t-opt"},
      {{"addon", "list", "--tenant=t-eq", "t-arg"}, "t-env", "t-eq"},
      {{"addon", "prod", "list", "t-arg"}, "t-env", "t-arg"},
      {{"addon", "list"}, "t-env", "t-env"},
      {{"addon", "publish", dir, "--tenant", "t-pub"}, "t-env", "t-pub"},
      {{"addon", "prod", "push", "--tenant=t-push", dir}, std::nullopt, "t-push"},
      {{"addon", "publish", dir}, "t-penv", "t-penv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Cleared for each row so that the count of one below speaks for that run alone.
    platform.clear_requests();
    // The runner keeps its environment between runs, so each row sets the variable anew; an empty
    // optional takes it away again.
    tool.set_env("TANDARU_TENANT", c.env_tenant);
    RunResult r = tool.run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Masukan tenant id"), std::string::npos) << r.out;
    auto requests = platform.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("x-active-tenant"), c.sent);
  }

  // Without any of them the prompt asks as before and fails on closed input.
  tool.set_env("TANDARU_TENANT", std::nullopt);
  RunResult asked = tool.run({"addon", "list"});
  EXPECT_EQ(asked.exit_code, 1);
  EXPECT_NE(asked.out.find("Masukan tenant id: ❌ Failed to list addons: failed to read tenant id: EOF\n"),
            std::string::npos)
      << asked.out;
  // An option at the end of the line has no value to take. This is reported on stderr, unlike the
  // command failures above, which go to stdout.
  RunResult no_value = tool.run({"addon", "list", "--tenant"});
  EXPECT_EQ(no_value.exit_code, 1);
  EXPECT_EQ(no_value.err, "Error: flag needs an argument: --tenant\n");
}

TEST_F(AddonE2E, ListAsJsonIsOneDocumentOnStdout) {
  profiles({"prod"});
  token("prod", jwt(3600, "a"), jwt(7200, "r"));
  platform.answer("GET", "/api/v1/integration/addons", 200, R"({"success":true,"data":{"addons":[
    {"id":1,"name":"Alpha","slug_key":"alpha","version":"1.0.0","is_active":true,"type":"view","deleted_at":null},
    {"id":2,"name":"Beta","version":"2.1","is_active":false,"license":"MIT","type":"action"}],
    "summary":{"active":1,"inactive":1,"total":2,"by_type":{"view":1,"action":1}}}})");

  // Three spellings of the same request: the output option with a separate, an "=" and an attached
  // value, and the tenant as an option or as an argument.
  for (const auto& args : std::vector<std::vector<std::string>>{{"addon", "list", "-o", "json", "--tenant", "acme"},
                                                                {"addon", "prod", "list", "--output=json", "acme"},
                                                                {"addon", "list", "-ojson", "--tenant=acme"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = tool.run(args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // parse() accepts one document and nothing after it, so a stray progress line on stdout would
    // make it throw.
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["profile"], "prod");
    EXPECT_EQ(doc["tenant"], "acme");
    // Objects of this type compare by key, so the order of the summary's members does not matter.
    EXPECT_EQ(doc["summary"],
              nlohmann::json::parse(R"({"total":2,"active":1,"inactive":1,"by_type":{"view":1,"action":1}})"));
    ASSERT_EQ(doc["addons"].size(), 2u);
    EXPECT_EQ(doc["addons"][0]["name"], "Alpha");
    EXPECT_EQ(doc["addons"][0]["slug_key"], "alpha");
    EXPECT_EQ(doc["addons"][0]["is_active"], true);
    EXPECT_TRUE(doc["addons"][0]["deleted_at"].is_null());
    EXPECT_EQ(doc["addons"][1]["id"], 2);
    EXPECT_EQ(doc["addons"][1]["license"], "MIT");
    EXPECT_EQ(doc["addons"][1]["is_active"], false);
    // The heading that a plain listing prints to stdout goes to stderr here.
    EXPECT_NE(r.err.find("📋 Listing addons for profile: prod"), std::string::npos) << r.err;
  }

  // No tenant: no prompt, the error on stderr and nothing on stdout.
  RunResult missing = tool.run({"addon", "list", "-o", "json"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("no tenant id - give --tenant ID, the tenant argument or TANDARU_TENANT"),
            std::string::npos)
      << missing.err;
  // Two refusals: publish does not take the output option with json, and list does not know yaml.
  // Both must leave stdout empty for a program reading it.
  for (const auto& args : std::vector<std::vector<std::string>>{{"addon", "publish", "-o", "json"},
                                                                {"addon", "list", "-o", "yaml", "--tenant", "t"}}) {
    RunResult refused = tool.run(args);
    // Index 3 is the format word in both rows, "json" or "yaml", which tells them apart in a
    // failure.
    EXPECT_EQ(refused.exit_code, 1) << args[3];
    EXPECT_EQ(refused.out, "") << args[3];
    EXPECT_NE(refused.err, "") << args[3];
  }
}

TEST_F(AddonE2E, UploadShowsALiveLineOnATerminalOnly) {
  profiles({"prod"});
  token("prod", jwt(3600, "a"), jwt(7200, "r"));
  platform.answer("POST", upload_path(), 201, R"({"ok":true})");
  std::string dir = addon_folder(R"({"addon_key":"k","name":"K","views":{"main":{"name":"Main"}}})");
  // Bytes that do not compress, so the upload is megabytes long.
  std::string noise(3 << 20, '\0');
  // A linear congruential generator with a fixed seed, so each run uploads the same bytes. The
  // arithmetic wraps at 32 bits, which is well defined for unsigned values.
  uint32_t x = 12345;
  for (char& ch : noise) {
    x = x * 1103515245u + 12345u;
    // The top byte is used because the low bits of such a generator repeat after short periods
    // (the lowest one just alternates) and would compress.
    ch = static_cast<char>(x >> 24);
  }
  test::write_file(dir + "/views/noise.bin", noise);

  // The terminal session does not go through the runner, so the settings it needs are given again.
  // The home is the same, which lets it find the profile and token written above.
  auto env = test::tool_env(tool.home());
  env["TANDARU_DIST_URL"] = dist.url();
  env["TANDARU_CLIENT_SECRET"] = "test-secret";
  env["TANDARU_TENANT"] = "acme";
  test::PtySession pty(TANDARU_BIN, {"addon", "publish", dir}, env);
  EXPECT_EQ(pty.wait_exit(std::chrono::seconds(60)), 0) << pty.output();
  // The sequence moves the cursor to the start of the line and erases it, so each progress update
  // overwrites the one before.
  EXPECT_NE(pty.output().find("\r\033[2K  addon.zip  "), std::string::npos) << pty.output();
  EXPECT_NE(pty.output().find("100%"), std::string::npos) << pty.output();
  // The success line begins with the same sequence; without it, the rest of the progress line
  // would stay on the screen.
  EXPECT_NE(pty.output().find("\r\033[2K✅ Addon published successfully!"), std::string::npos) << pty.output();

  // The same upload through pipes: no carriage return and no progress on stderr, so captured
  // output stays plain lines.
  tool.set_env("TANDARU_TENANT", "acme");
  RunResult piped = tool.run({"addon", "publish", dir});
  EXPECT_EQ(piped.exit_code, 0) << piped.out << piped.err;
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out.find('\r'), std::string::npos);
  // One upload from the terminal run and one from the piped run.
  EXPECT_EQ(platform.requests().size(), 2u);
}

}  // namespace
}  // namespace tandaru
