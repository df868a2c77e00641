/*
 * Checks the wait for started containers to become ready, which polls the compose listing until
 * the services are up, one has failed or the time limit is reached. Test rules script what the
 * docker stub reports, and Gate replaces the session's clock and sleep, so no real time passes and
 * waits can be checked to the second. A failing wait also fetches the log of the service it names.
 */
#include "installer/stack/health_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "unit/installer/stub_session.hpp"

namespace tandaru::installer {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A service maps to one state or to a list with one state per poll; the last state repeats, as
// when tenant stays running at the third poll of a two-entry list.
json ps_rule(json services) {
  return {{"program", "docker"},
          {"args_prefix", {"compose", "ps", "--all", "--format", "json"}},
          {"action", "ps"},
          {"services", std::move(services)}};
}

// The service is part of the prefix, so a log request for another service finds no text and shows
// as "(no output)".
json logs_rule(const std::string& service, const std::string& text) {
  return {{"program", "docker"},
          {"args_prefix", {"compose", "logs", "--no-color", "--tail", "20", service}},
          {"stdout", text}};
}

// The docker stub answers the container listing; the clock moves only when
// the gate sleeps.
struct Gate {
  testing::StubSession stub;
  std::chrono::steady_clock::time_point now{};
  int sleeps = 0;
  explicit Gate(const json& rules) : stub(rules) {
    // Both lambdas capture this, so a Gate has to stay where it was built.
    stub.s().seams.now = [this] { return now; };
    stub.s().seams.sleep = [this](std::chrono::milliseconds d) {
      ++sleeps;
      now += d;
    };
  }
  int polls() const {
    int n = 0;
    // Log requests go through the same stub; their second argument is "logs", so they are not
    // counted.
    for (const auto& c : stub.calls()) n += c["args"][1] == "ps" ? 1 : 0;
    return n;
  }
};

TEST(HealthGate, ReadyAtOnceOrAfterTheHealthChecksPass) {
  Gate ready(json::array({ps_rule({{"nginx", "healthy"}, {"postgres", "running"}, {"minio-init", "done"}})}));
  ASSERT_TRUE(wait_healthy(ready.stub.s()));
  EXPECT_EQ(ready.polls(), 1);
  EXPECT_EQ(ready.sleeps, 0);
  EXPECT_NE(ready.stub.out.str().find("All 3 started services are up (waited 0 sec).\n"), std::string::npos)
      << ready.stub.out.str();

  Gate later(
      json::array({ps_rule({{"nginx", {"starting", "starting", "healthy"}}, {"tenant", {"restarting", "running"}}})}));
  ASSERT_TRUE(wait_healthy(later.stub.s()));
  // Two sleeps make 4 seconds, so polls are 2 seconds apart; one "restarting" look does not fail
  // the gate.
  EXPECT_EQ(later.polls(), 3);
  EXPECT_EQ(later.sleeps, 2);
  EXPECT_NE(later.stub.out.str().find("(waited 4 sec)"), std::string::npos) << later.stub.out.str();
  // No live line without a terminal.
  EXPECT_EQ(later.stub.out.str().find('\r'), std::string::npos);
}

// A service that fails is named with the end of its log, at once; one that
// keeps restarting after a few looks; one still starting when the wait ends.
TEST(HealthGate, FailuresNameTheServiceAndShowItsLastLines) {
  struct Case {
    const char* name;
    json services;
    std::string want;
    // Exited gives up at the first look, unhealthy at the look that shows it, and restarting at
    // the third look in a row.
    int polls;
  } cases[] = {
      {"unhealthy",
       {{"nginx", "healthy"}, {"keycloak", {"starting", "unhealthy"}}},
       "not ready: keycloak (unhealthy) - the installation is not ready\nLast 20 log lines of keycloak:\nkc line 1\nkc "
       "line 2",
       2},
      {"exited",
       {{"tenant", "exited"}, {"nginx", "healthy"}},
       "not ready: tenant (exited (1)) - the installation is not ready\nLast 20 log lines of tenant:\n(no output)",
       1},
      {"restarting",
       {{"tenant", "restarting"}},
       "not ready: tenant (keeps restarting) - the installation is not ready\nLast 20 log lines of tenant:\n(no "
       "output)",
       3},
      {"one-shot failed",
       {{"minio-init", "exited"}},
       "not ready: minio-init (exited (1)) - the installation is not ready\nLast 20 log lines of minio-init:\n(no "
       "output)",
       1},
  };
  for (const auto& c : cases) {
    Gate g(json::array({ps_rule(c.services), logs_rule("keycloak", "kc line 1\nkc line 2\n")}));
    Status st = wait_healthy(g.stub.s());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_EQ(g.polls(), c.polls) << c.name;
  }

  Gate slow(json::array({ps_rule({{"keycloak", "starting"}})}));
  slow.stub.ctx.env.set("TANDARU_HEALTH_WAIT_SECONDS", "10");
  // The settings are built again so that they come from the environment holding the new limit.
  slow.stub.ctx.settings = Settings(slow.stub.ctx.env, {}, {});
  Status st = wait_healthy(slow.stub.s());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "still not ready after 10 sec: keycloak (starting) - the installation is not ready\nLast 20 log lines of "
            "keycloak:\n(no output)");
  EXPECT_EQ(slow.polls(), 6);  // at 0, 2, 4, 6, 8 and 10 seconds
}

TEST(HealthGate, ExternalServicesAreNotWaitedFor) {
  Gate g(json::array({ps_rule({{"nginx", "healthy"}, {"minio", "exited"}, {"minio-init", "exited"}})}));
  // minio and its one-shot minio-init both belong to storage; without this flag their exited state
  // would fail the wait.
  g.stub.s().modes.storage_external = true;
  ASSERT_TRUE(wait_healthy(g.stub.s()));
  EXPECT_NE(g.stub.out.str().find("All 1 started services are up"), std::string::npos) << g.stub.out.str();
}

}  // namespace
}  // namespace tandaru::installer
