// Device authorization sign-in: device code, user instructions, polling.
#include "auth/device_signin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http.hpp"
#include "base/text.hpp"

namespace tandaru::auth {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// "Not yet" answers of the token endpoint while the user has not approved.
const ErrorKind kAuthorizationPending{"authorization_pending"};
const ErrorKind kSlowDown{"slow_down"};

// Also the default interval: an answer without "interval" decodes to 0, and the clamp in
// poll_for_token raises that to 5.
constexpr long long kMinimumIntervalSeconds = 5;
constexpr long long kSlowDownSeconds = 5;
// The two maxima, like the values above, are counts of the manager's device_second unit, which
// poll_for_token multiplies in.
constexpr long long kMaximumIntervalSeconds = 60LL * 60;
constexpr long long kMaximumLifetimeSeconds = 24LL * 60 * 60;

// Members that are absent or null keep their defaults, and a JSON null document gives a wholly
// default response, so success does not prove that a device code is present. A member of the wrong
// type is an error.
Result<DeviceCodeResponse> decode_device_code(const std::string& text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  DeviceCodeResponse r;
  if (doc.is_null()) return r;
  if (!doc.is_object()) return fail("the answer is not a JSON object");
  for (auto [key, field] : {std::pair{"device_code", &r.device_code}, std::pair{"user_code", &r.user_code},
                            std::pair{"verification_uri", &r.verification_uri},
                            std::pair{"verification_uri_complete", &r.verification_uri_complete}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(fmt::format("member \"{}\" is not a string", key));
    *field = it->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"expires_in", &r.expires_in}, std::pair{"interval", &r.interval}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    // The parser stores non-negative integers as unsigned, so a huge value must be refused before
    // get<long long>() could wrap it to a negative number. A fraction such as 5.0 is refused too.
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<unsigned long long>() > (1ULL << 62))) {
      return fail(fmt::format("member \"{}\" is not an integer", key));
    }
    *field = it->get<long long>();
  }
  return r;
}

}  // namespace

// The profile check has to come first because bound_profile() is dereferenced while the form is
// built.
Result<DeviceCodeResponse> DeviceSignin::get_device_code() const {
  if (auto st = m_manager.requires_profile(); !st) return st.error();
  auto resp = m_manager.post_form(m_manager.device_endpoint(), {{"client_id", m_manager.bound_profile()->client_id},
                                                                {"client_secret", m_manager.client_secret()},
                                                                {"scope", "openid profile email"}});
  if (!resp) return resp.error();
  if (resp->status != 200) {
    return fail(fmt::format("device code request failed (status {}): {}", resp->status, text::printable(resp->body)));
  }
  auto parsed = decode_device_code(resp->body);
  if (!parsed) return parsed.error().context("failed to parse device code response");
  return parsed;
}

// The code's lifetime is counted from the call to poll_for_token, after the instructions are
// printed. get_device_code has already checked the profile by then.
Result<Token> DeviceSignin::device_code_flow() const {
  auto code = get_device_code();
  if (!code) return code.error().context("failed to get device code");
  std::ostream& out = *m_manager.context().out;
  out << "🌐 Open this URL in your browser:\n"
      << fmt::format("   {}\n\n", code->verification_uri) << fmt::format("📋 Enter this code: {}\n\n", code->user_code)
      << "⏳ Waiting for authentication...\n";
  // Polling blocks for at least one interval, so without the flush the instructions could stay in
  // the buffer while the user waits for them.
  out.flush();
  return poll_for_token(*code);
}

namespace {

// One poll of the token endpoint. kAuthorizationPending and kSlowDown mean
// "not yet"; slow_down first waits `slow_down_delay`.
Result<Token> check_token(const AuthManager& manager, const std::string& device_code,
                          std::chrono::milliseconds slow_down_delay) {
  // Relies on the caller having checked that a profile is bound; poll_for_token does so before its
  // loop.
  auto resp =
      manager.post_form(manager.token_endpoint(), {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                                   {"client_id", manager.bound_profile()->client_id},
                                                   {"client_secret", manager.client_secret()},
                                                   {"device_code", device_code}});
  if (!resp) return resp.error();
  if (resp->status == 400) {
    std::string error;
    std::string description;
    // Parsing without exceptions turns a malformed body into a discarded value. That is not an
    // object, so both strings stay empty and the general failure below is returned.
    json body = json::parse(resp->body, nullptr, false);
    if (body.is_object()) {
      auto str = [&](const char* key) {
        auto it = body.find(key);
        return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      error = str("error");
      description = str("error_description");
    }
    if (error == "access_denied") return fail("access denied by user");
    if (error == "expired_token") return fail("device code expired, please try again");
    if (error == "authorization_pending") return Error(kAuthorizationPending);
    if (error == "slow_down") {
      // The wait happens here, inside the poll, and may run past the deadline; the loop in
      // poll_for_token notices that before it sends another request.
      std::this_thread::sleep_for(slow_down_delay);
      return Error(kSlowDown);
    }
    return fail(fmt::format("authentication failed: {}", text::printable(description)));
  }
  if (resp->status == 200) {
    auto token = decode_token(resp->body);
    if (!token) return token.error().context("failed to parse token response");
    return token;
  }
  return fail(fmt::format("token request failed (status {}): {}", resp->status, text::printable(resp->body)));
}

}  // namespace

// Blocks until a token arrives, an error ends the sign-in or the deadline passes. A response with
// expires_in 0 puts the deadline at the start, so it times out without sending a request.
Result<Token> DeviceSignin::poll_for_token(const DeviceCodeResponse& response) const {
  if (auto st = m_manager.requires_profile(); !st) return st.error();
  const auto second = m_manager.timing().device_second;
  const auto start = Clock::now();
  // A server's numbers are held to sane bounds before they scale a clock
  // duration: a huge interval or lifetime would overflow it.
  const auto deadline = start + second * std::clamp<long long>(response.expires_in, 0, kMaximumLifetimeSeconds);
  const auto period = second * std::clamp(response.interval, kMinimumIntervalSeconds, kMaximumIntervalSeconds);

  // Ticks come at start + k * period. A tick that falls while a request is
  // running is delivered as soon as it ends; further missed ticks are dropped.
  auto next_tick = start + period;
  for (;;) {
    auto now = Clock::now();
    // Tested ahead of the tick, so a tick that falls exactly on the deadline is not polled.
    if (now >= deadline) return fail("authentication timeout");
    if (now < next_tick) {
      // Capping the sleep at the deadline lets the timeout be reported on time even when the next
      // tick lies far beyond it.
      std::this_thread::sleep_until(std::min(next_tick, deadline));
      continue;
    }
    auto elapsed = Clock::now() - start;
    // Set before the request so that its duration does not shift the schedule. With a period of 5,
    // a poll at 5 sets the next tick to 10; if the request ends at 17, the overdue tick is served
    // at once, 17 / 5 + 1 = 4 gives 20 as the next, and the tick at 15 is dropped.
    next_tick = start + period * (elapsed / period + 1);
    auto token = check_token(m_manager, response.device_code, second * kSlowDownSeconds);
    if (token) return token;
    // Just these two kinds keep the loop going; a failed request or an unexpected status ends the
    // sign-in.
    if (token.error().is(kAuthorizationPending) || token.error().is(kSlowDown)) continue;
    return token.error();
  }
}

}  // namespace tandaru::auth
