/*
 * Runs the addon command line in-process and compares its exit code and exact output. FakeBackend
 * supplies profiles and a session and records the profile names it is asked to bind, while
 * FakeHttpServer plays both the platform and the download host. run() clears the captured output
 * and that record before each command, so one test can issue several in a row. The listing
 * formatter and the help text are also called directly where no request is needed.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/addon_dispatch.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace tandaru::cli {
namespace {

class FakeSession : public addon::AuthSession {
 public:
  std::string url;
  std::optional<std::string> profile_url() const override { return url; }
  bool logged_in() const override { return true; }
  Result<std::string> auth_header() override { return std::string("Bearer tok"); }
  // Reports success without changing the token, since renewal is not under test here.
  Status refresh() override { return {}; }
};

class FakeBackend : public AddonBackend {
 public:
  std::vector<std::string> names;
  std::string active;  // "" = none
  bool logged_in = true;
  // An empty string in this list means that the active profile was asked for. Comparing the list
  // shows whether a command reached the binding step and for which profile.
  std::vector<std::string> bound;  // names asked for
  FakeSession fake_session;

  std::vector<std::string> profile_names() override { return names; }
  Result<BoundProfile> bind(const std::string& name) override {
    bound.push_back(name);
    std::string use = name.empty() ? active : name;
    // Only an explicit name is looked up; an empty one has already been replaced by the active
    // profile.
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
      return fail("profile '" + name + "' not found: profile '" + name + "' not found");
    }
    BoundProfile p;
    // With no name and no active profile the call still succeeds, but present is false. The caller
    // can tell "nothing configured" from "name not found", which is an error.
    p.present = !use.empty();
    p.name = use;
    p.url = fake_session.url;
    p.logged_in = logged_in;
    return p;
  }
  addon::AuthSession* session() override { return &fake_session; }
};

class Dispatch : public ::testing::Test {
 protected:
  test::FakeHttpServer platform;
  FakeBackend backend;
  AppContext ctx;
  std::ostringstream out, err;
  std::istringstream in;

  Dispatch() {
    ctx.out = &out;
    ctx.err = &err;
    ctx.in = &in;
    // The two addresses differ so the tests can tell them apart: help text shows the console
    // address, while the template download must go to the fake server.
    ctx.settings = Settings(Env(), {{"console_url", "https://console.test"}, {"dist_url", platform.url()}}, {});
    backend.fake_session.url = platform.url();
    // The second profile shares its name with a sub-command to create the clash that
    // ProfileNameBeforeTheCommand checks.
    backend.names = {"prod", "list"};
    backend.active = "prod";
  }
  int run(const std::vector<std::string>& words) {
    out.str("");
    err.str("");
    backend.bound.clear();
    return run_addon_command(ctx, backend, words);
  }
};

// Expected texts come from addon_help itself, so the table checks which text is chosen and not its
// wording.
TEST_F(Dispatch, HelpWordsPickTheText) {
  const std::string general = addon_help("", ctx.settings);
  const std::string publish = addon_help("publish", ctx.settings);
  const std::string list = addon_help("list", ctx.settings);
  struct Case {
    std::vector<std::string> words;
    std::string text;
  };
  const Case cases[] = {
      {{}, general},
      {{"publish", "-h"}, publish},
      {{"push", "--help"}, publish},
      {{"list", "--help"}, list},
      {{"--help"}, general},
      {{"-h", "list"}, general},              // help for the word "-h"
      {{"list", "-h", "extra"}, general},     // help for the word "-h"
      {{"prod", "list", "--help"}, general},  // help for the word prod
      {{"prod", "--help"}, general},          // help for the word prod
      {{"list", "x", "-h"}, list},
      {{"-H"}, ""},  // not a help flag: an unknown command instead
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    int code = run(c.words);
    // An empty text marks the one row that is not a help request. The flag's letter case matters,
    // so "-H" falls through to the unknown-command message, which is written out here for that row
    // alone.
    if (c.text.empty()) {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(out.str(), "❌ Unknown command: -H\nAvailable commands: list, publish (or push), init\n");
    } else {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(out.str(), c.text);
      // Help is answered before a profile is bound, so it works without one.
      EXPECT_TRUE(backend.bound.empty());
    }
  }
  // Cutting from the last "at: " pins only the final address and leaves the rest of the help text
  // free to change.
  EXPECT_EQ(addon_help("init", ctx.settings).substr(addon_help("init", ctx.settings).rfind("at: ")),
            "at: https://console.test/brisel-cli/template/addons/main.zip\n");
}

TEST_F(Dispatch, ProfileNameBeforeTheCommand) {
  // A profile named like a sub-command wins over it.
  EXPECT_EQ(run({"list"}), 1);
  // "list" was taken as a profile name, which leaves no command after it; that is a format error,
  // reported before binding.
  EXPECT_EQ(out.str(),
            "❌ Invalid command format. Use:\n"
            "  tandaru addon <command> [args]          # Use active profile\n"
            "  tandaru addon <profile> <command> [args] # Use specific profile\n"
            "\nAvailable commands: list, push, publish, init\n"
            "Available profiles: prod, list\n");
  EXPECT_TRUE(backend.bound.empty());

  EXPECT_EQ(run({"prod", "frobnicate"}), 1);
  // The profile is bound before the command word is judged, so even an unknown command leaves its
  // trace here.
  EXPECT_EQ(backend.bound, std::vector<std::string>{"prod"});
  EXPECT_EQ(out.str(), "❌ Unknown command: frobnicate\nAvailable commands: list, publish (or push), init\n");

  EXPECT_EQ(run({"frobnicate", "prod"}), 1);
  // "frobnicate" matches no profile and becomes the command, with "prod" as its argument. The
  // active profile is therefore asked for, shown by the empty name.
  EXPECT_EQ(backend.bound, std::vector<std::string>{""});
}

TEST_F(Dispatch, SessionFailures) {
  // The command is unknown as well, yet the login message is what appears: the session check comes
  // first.
  backend.logged_in = false;
  EXPECT_EQ(run({"frobnicate"}), 1);
  EXPECT_EQ(out.str(), "❌ Not logged in to profile 'prod'\n💡 Login with: tandaru login prod\n");

  // logged_in is still false here, so this also shows that a missing profile is reported ahead of
  // a missing login.
  backend.active = "";
  EXPECT_EQ(run({"publish"}), 1);
  EXPECT_EQ(out.str(),
            "❌ no active profile configured. Please add and set an active profile first:\n"
            "  tandaru profile add <name> <url> <sso-url> <realm> <client-id>\n"
            "  tandaru profile use <name>\n");

  // The active profile is still empty from the step above, so the name in the hint can only come
  // from the command line.
  backend.names = {"prod", "staging"};
  // The login hint names the profile given on the command line.
  EXPECT_EQ(run({"staging", "list"}), 1);
  EXPECT_EQ(out.str(), "❌ Not logged in to profile 'staging'\n💡 Login with: tandaru login staging\n");
}

TEST_F(Dispatch, ProfileErrorBlock) {
  // A name that matched the list but is gone when binding.
  class Vanishing : public FakeBackend {
   public:
    // Only the listing is overridden. The inherited bind() searches the names member, which is
    // empty in this object, so "old" passes the first check and fails the second.
    std::vector<std::string> profile_names() override { return {"old"}; }
  } vanishing;
  // The copy keeps the same stream pointers, so the output still lands in the fixture's out.
  AppContext c = ctx;
  EXPECT_EQ(run_addon_command(c, vanishing, {"old", "list"}), 1);
  EXPECT_EQ(out.str(),
            "❌ Profile error: profile 'old' not found: profile 'old' not found\n"
            "\n"
            "💡 Available commands:\n"
            "   tandaru profile add <name> <url> <sso-url> <realm> <client-id>  # Add a new profile\n"
            "   tandaru profile list                        # List all profiles\n");
}

TEST_F(Dispatch, ListingFormat) {
  // Alpha has no component scope or license and Beta has both, so the expected text shows those
  // lines appearing only when filled. An empty view type, by contrast, still prints its label.
  platform.answer("GET", "/api/v1/integration/addons", 200, R"({"success":true,"data":{
    "addons":[{"name":"Alpha","version":"1.0","is_active":true,"description":"First","author":"Ann","type":"view",
               "view_type":"page","slug_key":"alpha","updated_at":"2024-01-02T03:04:05Z"},
              {"name":"Beta","version":"0.1","is_active":false,"description":"Second","author":"Bob","type":"action",
               "view_type":"","component_scope":"global","slug_key":"beta","license":"MIT","updated_at":"u2"}],
    "summary":{"active":1,"inactive":1,"total":2,"by_type":{"view":1,"action":1}}}})");
  // The word after the tenant is accepted and has no effect on the output.
  EXPECT_EQ(run({"prod", "list", "tenant-9", "ignored"}), 0);
  EXPECT_EQ(out.str(), "📋 Listing addons for profile: prod (" + platform.url() +
                           ")\n\n"
                           "📊 Addon Summary: 2 total (1 active, 1 inactive)\n"
                           "📋 By Type: view (1), action (1)\n"
                           "\n📦 Addons:\n\n"
                           "1. Alpha (v1.0) - 🟢 Active\n"
                           "   Description: First\n"
                           "   Author: Ann\n"
                           "   Type: view | View Type: page\n"
                           "   Slug: alpha\n"
                           "   Updated: 2024-01-02T03:04:05Z\n"
                           "\n"
                           "2. Beta (v0.1) - 🔴 Inactive\n"
                           "   Description: Second\n"
                           "   Author: Bob\n"
                           "   Type: action | View Type: \n"
                           "   Component Scope: global\n"
                           "   Slug: beta\n"
                           "   License: MIT\n"
                           "   Updated: u2\n");
  EXPECT_EQ(platform.requests().back().header("x-active-tenant"), "tenant-9");

  addon::AddonList one;
  one.addons.resize(1);
  one.summary.total = 1;
  // With no types counted, the "By Type" line disappears. Matching only the start avoids spelling
  // out the entry with its empty fields.
  EXPECT_EQ(format_addon_list(one).rfind("📊 Addon Summary: 1 total (0 active, 0 inactive)\n\n📦 Addons:\n\n", 0), 0u);
  EXPECT_EQ(format_addon_list({}), "📦 No addons found. Create an addon with index.json file and publish it.\n");

  platform.answer("GET", "/api/v1/integration/addons", 500, "<html>boom</html>", "text/html");
  EXPECT_EQ(run({"prod", "list", "t"}), 1);
  EXPECT_EQ(out.str(), "📋 Listing addons for profile: prod (" + platform.url() +
                           ")\n\n❌ Failed to list addons: API error (status 500): <html>boom</html>\n");
}

TEST_F(Dispatch, OutsideTextIsPrintedWithControlCharactersMasked) {
  // Every field of the listing stays on its own line: a line break from the
  // platform is masked like any control character.
  addon::AddonList list;
  list.addons.resize(1);
  list.addons[0].name = "Evil\x1b]0;owned\x07";
  list.addons[0].version = "1.0\r\n2. Fake (v9) - 🟢 Active";
  list.addons[0].description = "line one\nline two\r\x1b[2J";
  list.addons[0].updated_at = "today\n";
  list.summary.total = 1;
  list.summary.by_type = {{"view\x1b[8m\n", 1}};
  const std::string text = format_addon_list(list);
  // These searches come before the full comparison so that a leaked control character is reported
  // as such. The emoji must come through unchanged, so masking cannot simply replace every byte
  // outside ASCII.
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_EQ(text,
            "📊 Addon Summary: 1 total (0 active, 0 inactive)\n"
            "📋 By Type: view?[8m? (1)\n"
            "\n📦 Addons:\n\n"
            "1. Evil?]0;owned? (v1.0??2. Fake (v9) - 🟢 Active) - 🔴 Inactive\n"
            "   Description: line one?line two??[2J\n"
            "   Author: \n"
            "   Type:  | View Type: \n"
            "   Slug: \n"
            "   Updated: today?\n");

  platform.answer("GET", "/api/v1/integration/addons", 500, "<p>\x1b[31mboom\nagain</p>", "text/html");
  EXPECT_EQ(run({"prod", "list", "t"}), 1);
  // An error body is treated differently from a listing field: the escape character is masked, but
  // its line break is kept.
  EXPECT_EQ(out.str(), "📋 Listing addons for profile: prod (" + platform.url() +
                           ")\n\n❌ Failed to list addons: API error (status 500): <p>?[31mboom\nagain</p>\n");
}

TEST_F(Dispatch, InitNeedsNoSession) {
  test::TempDir dir;
  // This state makes commands that need a session fail, so reaching the download shows that init
  // does not depend on one.
  backend.active = "";
  backend.logged_in = false;
  platform.answer("GET", "/brisel-cli/template/addons/main.zip", 404, "<!doctype html>", "text/html");
  EXPECT_EQ(run({"init", dir / "new"}), 1);
  EXPECT_TRUE(backend.bound.empty());
  // The folder and the download address are taken from the fixtures because both change from run
  // to run.
  EXPECT_EQ(out.str(), "🚀 Initializing addon at " + (dir / "new") +
                           "...\n📥 Downloading addon skeleton from MinIO...\n"
                           "❌ Failed to initialize addon: failed to download skeleton: template archive not found at " +
                           platform.url() +
                           "/brisel-cli/template/addons/main.zip. Please ensure the addon template zip file is "
                           "uploaded to MinIO\n");
}

}  // namespace
}  // namespace tandaru::cli
