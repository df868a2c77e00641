/*
 * Runs the device-code sign-in against a local fake identity provider and checks what is sent,
 * what is shown and when each poll happens. A test scripts the device and token endpoints, calls
 * run(), then compares the result with the recorded requests and poll times. Protocol time is
 * scaled through AuthTiming, so a wait of many seconds passes in a fraction of one. The server's
 * handler picks each scripted answer by the number of polls recorded so far, so that record has to
 * be empty when a new run begins.
 */
#include "auth/device_signin.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "auth_test_support.hpp"
#include "support/fake_http_server.hpp"

namespace tandaru::auth {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One protocol second lasts 20 ms here: the 5-second minimum period is 100 ms.
constexpr milliseconds kSecond{20};

// The token handler runs on a server thread and takes the mutex for poll_times; the test bodies
// touch that vector only outside run().
class DeviceSignIn : public test::AuthFixture {
 protected:
  test::FakeHttpServer idp;
  std::ostringstream out;
  std::mutex mutex;
  std::vector<Clock::time_point> poll_times;
  Clock::time_point started;

  void SetUp() override {
    // The manager binds to the active profile when it is created, so the profile must exist, with
    // the fake server's address, before run().
    add_profile("prod", idp.url());
    ctx.out = &out;
  }
  AuthManager manager() {
    auto m = AuthManager::create(ctx).value();
    AuthTiming timing;
    timing.device_second = kSecond;
    m.set_timing(timing);
    return m;
  }
  void device_endpoint_answers(long long expires_in, long long interval) {
    nlohmann::json body = {{"device_code", "DEV-123"},
                           {"user_code", "ABCD-EFGH"},
                           {"verification_uri", "https://sso.example/device"},
                           {"verification_uri_complete", "https://sso.example/device?user_code=ABCD-EFGH"}};
    // Zero means the field is left out of the answer, so the flow sees it as missing and not as 0.
    if (expires_in != 0) body["expires_in"] = expires_in;
    if (interval != 0) body["interval"] = interval;
    idp.answer("POST", ".*/openid-connect/auth/device", 200, body.dump());
  }
  // The token endpoint gives these answers in turn, the last one from then on.
  void token_endpoint_answers(std::vector<std::pair<int, std::string>> answers) {
    idp.on("POST", ".*/openid-connect/token", [this, answers](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex);
      poll_times.push_back(Clock::now());
      // The push above makes the size at least 1. With two answers, poll 1 takes index 0 and polls
      // 2, 3 and later take index 1. The list must not be empty, or the index would wrap.
      const auto& a = answers[std::min(poll_times.size(), answers.size()) - 1];
      res.status = a.first;
      res.set_content(a.second, "application/json");
    });
  }
  Result<Token> run() {
    auto m = manager();
    // Taken before the device request, so every measured time includes that request as well as the
    // waiting. Lower bounds are therefore exact and upper bounds need some slack.
    started = Clock::now();
    return DeviceSignin(m).device_code_flow();
  }
  milliseconds since_start(size_t poll) {
    return std::chrono::duration_cast<milliseconds>(poll_times.at(poll) - started);
  }
};

const std::string kPending = R"({"error":"authorization_pending"})";

TEST_F(DeviceSignIn, PollsUntilApprovedAndShowsTheCode) {
  device_endpoint_answers(600, 1);
  token_endpoint_answers({{400, kPending},
                          {400, R"({"error":"slow_down"})"},
                          {400, kPending},
                          {200, R"({"access_token":"A","refresh_token":"R","token_type":"Bearer"})"}});
  auto token = run();
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->access_token, "A");
  EXPECT_EQ(out.str(),
            "🌐 Open this URL in your browser:\n   https://sso.example/device\n\n"
            "📋 Enter this code: ABCD-EFGH\n\n⏳ Waiting for authentication...\n");
  auto reqs = idp.requests();
  // One device request and four polls, one for each scripted answer.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].body, "client_id=tandaru-cli&client_secret=s3cr%2Ft&scope=openid+profile+email");
  EXPECT_EQ(reqs[1].body,
            "client_id=tandaru-cli&client_secret=s3cr%2Ft&device_code=DEV-123&"
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  for (const auto& r : reqs) EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  // The first poll comes one period (raised to 5 s) after the start, and
  // slow_down leaves the period as it is: polls stay on the 5 s grid.
  for (size_t i = 0; i < 4; ++i) {
    // Poll 0 must fall in 100 to 180 ms and poll 3 in 400 to 480 ms. The slack of 80 ms is shorter
    // than one period, so a poll that slips to the next tick fails.
    EXPECT_GE(since_start(i), static_cast<int>(i + 1) * 5 * kSecond) << i;
    EXPECT_LT(since_start(i), static_cast<int>(i + 1) * 5 * kSecond + 4 * kSecond) << i;
  }
}

TEST_F(DeviceSignIn, PeriodIsTheIntervalButAtLeastFiveSeconds) {
  for (long long interval : {2LL, 10LL}) {
    poll_times.clear();
    device_endpoint_answers(600, interval);
    token_endpoint_answers({{400, kPending}, {400, kPending}, {200, R"({"access_token":"A","token_type":"x"})"}});
    ASSERT_TRUE(run());
    // Interval 2 is raised to 5, which gives 100 ms and a third poll at 300 ms; interval 10 stays
    // and gives 200 ms and 600 ms.
    const auto period = std::max(interval, 5LL) * kSecond;
    EXPECT_GE(since_start(0), period) << interval;
    EXPECT_LT(since_start(0), period + 4 * kSecond) << interval;
    // Ticks are counted from the start, so the polls sit at whole periods.
    EXPECT_GE(since_start(2), 3 * period) << interval;
    EXPECT_LT(since_start(2), 3 * period + 4 * kSecond) << interval;
  }
}

TEST_F(DeviceSignIn, FinalAnswersEndThePolling) {
  // Status and body form the second answer, after one pending reply. In a description the escape
  // and carriage return each become '?' while the newline stays, so server text cannot steer the
  // terminal. A 400 that is not JSON leaves the description empty, and the 401 is reported with
  // its raw body.
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {400, R"({"error":"access_denied"})", "access denied by user"},
      {400, R"({"error":"expired_token"})", "device code expired, please try again"},
      {400, R"({"error":"invalid_client","error_description":"Invalid client credentials"})",
       "authentication failed: Invalid client credentials"},
      {400, R"({"error":"invalid_client","error_description":"bad\u001b[2J\r\nclient"})",
       "authentication failed: bad?[2J?\nclient"},
      {400, "not json", "authentication failed: "},
      {401, R"({"error":"unauthorized_client"})",
       R"(token request failed (status 401): {"error":"unauthorized_client"})"},
  };
  device_endpoint_answers(600, 0);
  for (const auto& c : cases) {
    poll_times.clear();
    token_endpoint_answers({{400, kPending}, {c.status, c.body}});
    auto token = run();
    ASSERT_FALSE(token) << c.body;
    EXPECT_EQ(token.error().message(), c.error);
    // Exactly two polls show that the final answer stopped the loop.
    EXPECT_EQ(poll_times.size(), 2u) << c.body;
  }
  poll_times.clear();
  token_endpoint_answers({{200, "{broken"}});
  auto token = run();
  ASSERT_FALSE(token);
  // rfind(prefix, 0) == 0 is a starts-with test; the rest of the message is the JSON parser's own
  // text and is left open.
  EXPECT_EQ(token.error().message().rfind("failed to parse token response: ", 0), 0u);
}

TEST_F(DeviceSignIn, DeadlineEndsThePolling) {
  token_endpoint_answers({{400, kPending}});
  device_endpoint_answers(0, 0);  // no expires_in: already past, no poll at all
  auto none = run();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "authentication timeout");
  EXPECT_TRUE(poll_times.empty());

  device_endpoint_answers(17, 5);  // polls at 5, 10, 15; deadline at 17
  auto late = run();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "authentication timeout");
  // A fourth poll would fall at 20, past the deadline.
  EXPECT_EQ(poll_times.size(), 3u);
}

TEST_F(DeviceSignIn, HugeIntervalAndLifetimeAreHeldToAnHourAndADay) {
  // Multiplied by the 20 of kSecond this passes 2^63, so without the caps the time arithmetic
  // would overflow.
  constexpr long long kHuge = 2305843009213693952;  // 2^61
  // The interval is cut to an hour: the deadline one second later comes first.
  device_endpoint_answers(1, kHuge);
  token_endpoint_answers({{400, kPending}});
  auto late = run();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "authentication timeout");
  EXPECT_TRUE(poll_times.empty());
  // The lifetime is cut to a day: polling goes on as usual.
  device_endpoint_answers(kHuge, 5);
  token_endpoint_answers({{400, kPending}, {200, R"({"access_token":"A","token_type":"x"})"}});
  auto token = run();
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(poll_times.size(), 2u);
}

// Each case fails before the prompt and before any poll, so the token endpoint needs no script
// here.
TEST_F(DeviceSignIn, DeviceEndpointFailures) {
  struct Case {
    int status;
    std::string body;
    std::string error_prefix;
  };
  const Case cases[] = {
      {500, "boom", "failed to get device code: device code request failed (status 500): boom"},
      {400, R"({"error":"unauthorized_client"})",
       R"(failed to get device code: device code request failed (status 400): {"error":"unauthorized_client"})"},
      {200, "<html>", "failed to get device code: failed to parse device code response: "},
  };
  for (const auto& c : cases) {
    idp.answer("POST", ".*/openid-connect/auth/device", c.status, c.body);
    auto token = run();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message().rfind(c.error_prefix, 0), 0u) << token.error().message();
  }
  EXPECT_EQ(out.str(), "");  // nothing shown to the user without a code
}

}  // namespace
}  // namespace tandaru::auth
