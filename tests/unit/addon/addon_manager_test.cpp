/*
 * Tests AddonManager against a scripted transport and a fake session, so no network or login is
 * needed. The fixture wires both into one manager; a test queues responses, calls the manager,
 * then checks the result together with the recorded requests and the number of renewals. The cases
 * cover the retry after a 401, the decoding of the addon list, its error texts and the tenant
 * prompt. The prompt and the upload form are also tested directly as free functions.
 */
#include "addon/addon_manager.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>

namespace tandaru::addon {
namespace {

// A session whose token changes on every renewal.
class FakeSession : public AuthSession {
 public:
  // Optional so that a test can reset it and act as if no profile were active.
  std::optional<std::string> url = "https://platform.test";
  bool logged = true;
  bool refresh_fails = false;
  int refreshes = 0;
  std::string token = "t0";

  std::optional<std::string> profile_url() const override { return url; }
  bool logged_in() const override { return logged; }
  Result<std::string> auth_header() override { return "Bearer " + token; }
  Status refresh() override {
    // Counted before the failure check, so a failed renewal is counted too.
    ++refreshes;
    if (refresh_fails) return fail("token exchange failed (status 400): bad");
    // Deriving the token from the count makes each one traceable: the first renewal turns "t0"
    // into "t1".
    token = "t" + std::to_string(refreshes);
    return {};
  }
};

// Answers requests from a script and records them.
struct FakeHttp {
  std::deque<http::Response> answers;
  std::vector<http::Request> seen;
  HttpSend send() {
    return [this](const http::Request& r) -> Result<http::Response> {
      // Recorded before the queue is checked, so a request that ends in "connection refused" still
      // appears in seen.
      seen.push_back(r);
      // An empty queue plays the part of an unreachable server, which also turns any request a
      // test did not expect into a failure.
      if (answers.empty()) return fail("Get \"" + r.url + "\": connection refused");
      http::Response a = answers.front();
      answers.pop_front();
      return a;
    };
  }
  static http::Response answer(long status, std::string body) {
    http::Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
};

// Returns the empty string when the header is absent and the last value when it occurs more than
// once. Names are compared with their exact letter case.
std::string header(const http::Request& r, const std::string& name) {
  std::string value;
  for (const auto& [k, v] : r.headers) {
    if (k == name) value = v;
  }
  return value;
}

class AddonManagerTest : public ::testing::Test {
 protected:
  FakeSession session;
  FakeHttp http_fake;
  Settings settings;
  std::ostringstream out;
  std::istringstream in;
  // Declared last because members are built in order and the manager takes the ones above. The
  // function from send() captures the address of http_fake, so answers queued after construction
  // are still found.
  AddonManager manager{&session, settings, out, in, http_fake.send()};
};

TEST_F(AddonManagerTest, OneRenewalAfter401WithAFreshRequestAndToken) {
  http_fake.answers = {FakeHttp::answer(401, "expired"), FakeHttp::answer(200, "ok")};
  int builds = 0;
  auto resp = manager.do_authed([&]() -> Result<http::Request> {
    ++builds;
    http::Request r;
    r.url = "https://platform.test/x";
    r.headers = {{"Authorization", "Bearer stale"}, {"x-active-tenant", "t"}};
    return r;
  });
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  // Two builds show that the retry asks the builder for a new request instead of sending the first
  // one again.
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(session.refreshes, 1);
  ASSERT_EQ(http_fake.seen.size(), 2u);
  EXPECT_EQ(header(http_fake.seen[0], "Authorization"), "Bearer t0");
  EXPECT_EQ(header(http_fake.seen[1], "Authorization"), "Bearer t1");
  // The builder's own Authorization header is replaced, not duplicated.
  for (const auto& r : http_fake.seen) {
    EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(), [](auto& h) { return h.first == "Authorization"; }), 1);
  }
}

TEST_F(AddonManagerTest, SecondRejectionIsFinalAndFailedRenewalStops) {
  // The third answer must stay in the queue. If a second renewal and retry took place, the status
  // would be 200 instead of the second 401.
  http_fake.answers = {FakeHttp::answer(401, "a"), FakeHttp::answer(401, "b"), FakeHttp::answer(200, "never")};
  auto build = []() -> Result<http::Request> { return http::Request{}; };
  auto resp = manager.do_authed(build);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 401);
  // Body "b" proves that the caller gets the response to the retry, not the one that triggered the
  // renewal.
  EXPECT_EQ(resp->body, "b");
  EXPECT_EQ(session.refreshes, 1);

  http_fake.seen.clear();
  http_fake.answers = {FakeHttp::answer(401, "a")};
  session.refresh_fails = true;
  resp = manager.do_authed(build);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(),
            "session expired and could not be renewed (token exchange failed (status 400): bad) - run 'tandaru "
            "login' again");
  // The renewal failed, so the request was not sent again. The renewal's own error text is carried
  // inside the message above.
  EXPECT_EQ(http_fake.seen.size(), 1u);

  // A builder error comes back with a prefix of its own, separate from the session and transport
  // errors.
  auto broken = manager.do_authed([]() -> Result<http::Request> { return fail("bad url"); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "failed to create request: bad url");
}

// The two addons differ on purpose: the second spells "ID" and "Name" with capitals, leaves out
// several members and has an unknown one. One body thus covers letter case, absent members and
// ignored extras.
const char* kTwoAddons = R"({"success":true,"data":{"addons":[
  {"id":1,"name":"Alpha","slug_key":"alpha","version":"1.0.0","is_active":true,"deleted_at":null,"config":{}},
  {"ID":2,"Name":"Beta","version":"2.1","is_active":false,"license":"MIT","component_scope":"page","extra":1}],
  "summary":{"active":1,"inactive":1,"total":2,"by_type":{"view":1,"action":1}}}})";

TEST_F(AddonManagerTest, ListAddonsSendsTenantAndDecodes) {
  session.url = "https://platform.test/";
  http_fake.answers = {FakeHttp::answer(200, kTwoAddons)};
  auto list = manager.list_addons("tenant-1");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(http_fake.seen.size(), 1u);
  const auto& req = http_fake.seen[0];
  EXPECT_EQ(req.method, "GET");
  // The stored URL is used as it is: a trailing slash gives a double slash.
  EXPECT_EQ(req.url, "https://platform.test//api/v1/integration/addons");
  EXPECT_EQ(header(req, "Content-Type"), "application/json");
  EXPECT_EQ(header(req, "x-active-tenant"), "tenant-1");
  ASSERT_EQ(list->addons.size(), 2u);
  EXPECT_EQ(list->addons[0].name, "Alpha");
  EXPECT_TRUE(list->addons[0].is_active);
  EXPECT_EQ(list->addons[1].id, 2);
  EXPECT_EQ(list->addons[1].name, "Beta");
  EXPECT_EQ(list->addons[1].license, "MIT");
  EXPECT_EQ(list->summary.total, 2);
  ASSERT_EQ(list->summary.by_type.size(), 2u);
  // The pairs keep the order of the JSON text: "view" comes first, although sorting by name would
  // put "action" ahead of it.
  EXPECT_EQ(list->summary.by_type[0], (std::pair<std::string, long long>{"view", 1}));
  // The tenant was passed in, so nothing was prompted for.
  EXPECT_TRUE(out.str().empty());
}

TEST_F(AddonManagerTest, ListAddonsErrors) {
  struct Case {
    const char* label;
    long status;
    std::string body;
    std::string error;  // "" = success
  };
  // Status and body are judged separately: a 200 with "success":false fails even though it carries
  // addons, while text after a complete JSON value is tolerated.
  const Case cases[] = {
      {"success false with addons", 200, R"({"success":false,"data":{"addons":[{"name":"x"}]}})", "API request failed"},
      {"empty list", 200, R"({"success":true,"data":{"addons":[],"summary":{"total":0}}})", ""},
      {"trailing data after the value", 200, R"({"success":true,"data":{}} <garbage>)", ""},
      {"HTML error page", 500, "<html><body>Internal error</body></html>",
       "API error (status 500): <html><body>Internal error</body></html>"},
      {"another status", 403, "forbidden", "API error (status 403): forbidden"},
      {"wrong type", 200, R"({"success":true,"data":{"addons":[{"id":"one"}]}})", "failed to decode response: "},
      {"empty body", 200, "", "failed to decode response: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    http_fake.answers = {FakeHttp::answer(c.status, c.body)};
    auto list = manager.list_addons("t");
    if (c.error.empty()) {
      EXPECT_TRUE(list) << list.error().message();
    } else {
      ASSERT_FALSE(list);
      // Only the first c.error.size() characters are compared, so the "wrong type" row can stop
      // before the decoder's own detail.
      EXPECT_EQ(list.error().message().substr(0, c.error.size()), c.error);
    }
  }
  // With no answer left the fake transport fails, which exercises the path where no HTTP status
  // exists at all.
  http_fake.answers.clear();
  auto list = manager.list_addons("t");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(),
            "failed to make request: Get \"https://platform.test/api/v1/integration/addons\": "
            "connection refused");
}

TEST_F(AddonManagerTest, ListAddonsNeedsSessionAndProfile) {
  session.logged = false;
  auto list = manager.list_addons("t");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "authentication required - run 'tandaru auth login' first");
  // The login check comes before any traffic, so nothing reached the transport.
  EXPECT_TRUE(http_fake.seen.empty());

  session.logged = true;
  session.url.reset();
  list = manager.list_addons("t");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), std::string("failed to get base URL: ") + kNoActiveProfileText);
}

TEST(PromptTenantId, ReadsOneTrimmedLine) {
  struct Case {
    std::string input;
    std::string result;  // value, or the error text
    bool ok;
  };
  // A line counts only when its newline is there: "partial" holds text but ends in EOF and is
  // refused. Blanks around the value are cut, and a line of blanks alone is a different error from
  // missing input.
  const Case cases[] = {
      {"  acme \nnext\n", "acme", true},
      {"\t \n", "tenant id tidak boleh kosong", false},
      {"", "failed to read tenant id: EOF", false},
      {"partial", "failed to read tenant id: EOF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::ostringstream out;
    std::istringstream in(c.input);
    auto r = prompt_tenant_id(out, in);
    // The prompt is printed before reading, so it is expected for the failing rows as well.
    EXPECT_EQ(out.str(), "Masukan tenant id: ");
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error().message(), c.result);
  }
}

TEST_F(AddonManagerTest, BlankTenantArgumentIsAskedFor) {
  // The manager was built with a reference to this stream, so text set now is what the prompt
  // reads.
  in.str("asked\n");
  http_fake.answers = {FakeHttp::answer(200, R"({"success":true})")};
  auto list = manager.list_addons("   ");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(out.str(), "Masukan tenant id: ");
  EXPECT_EQ(header(http_fake.seen.at(0), "x-active-tenant"), "asked");
}

TEST(UploadForm, FileThenKeyWithBoundary) {
  // The length is passed because the data contains a zero byte; built from the bare literal, the
  // string would end after four bytes. The line break and dashes inside resemble the start of a
  // boundary line.
  std::string archive("PK\x03\x04\0binary\r\n--", 16);
  UploadForm form = build_upload_form("mykey");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(form.content_type.rfind(prefix, 0), 0u);
  std::string boundary = form.content_type.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  // The form is just the text before and after the file, so a caller can send head, archive and
  // tail in turn without copying the archive into the form.
  EXPECT_EQ(form.head + archive + form.tail,
            "--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"zipfile\"; filename=\"addon.zip\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n" +
                archive + "\r\n--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"addonkey\"\r\n\r\nmykey\r\n--" + boundary + "--\r\n");
  // The same key gives a different boundary on a second call, so the boundary does not derive from
  // the key.
  EXPECT_NE(build_upload_form("mykey").content_type, form.content_type);
}

}  // namespace
}  // namespace tandaru::addon
