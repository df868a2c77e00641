/*
 * Covers the time limit on connecting to PostgreSQL, without a real database. connect_limit turns
 * the text of the client's setting into a duration or an error, and PgConnection::open is then run
 * against a server that accepts and stays silent, so that only the limit or a signal can end the
 * wait. PGCONNECT_TIMEOUT and the interrupt state belong to the whole process, which is why the
 * fixture and a scope object manage them.
 */
#include "migrate/pg.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/interrupt_wakeup.hpp"
#include "support/stalling_server.hpp"

namespace tandaru::migrate {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The text is in whole seconds, with blanks around it and a plus sign allowed. A unit, as in
// "10s", is an error and does not fall back.
TEST(ConnectLimit, ComesFromTheClientsValueElseTheFallback) {
  struct Case {
    std::string value;
    milliseconds want;
  };
  const milliseconds fallback = seconds(30);
  const Case cases[] = {
      {"", fallback},
      {"5", seconds(5)},
      {" 7 ", seconds(7)},
      {"+2", seconds(2)},
      // libpq's "wait for ever": the command still never waits without end.
      {"0", fallback},
      {"-3", fallback},
  };
  for (const auto& c : cases) {
    auto got = connect_limit(c.value, fallback);
    ASSERT_TRUE(got) << c.value;
    EXPECT_EQ(*got, c.want) << c.value;
  }
  auto bad = connect_limit("10s", fallback);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid integer value \"10s\" for connection option \"connect_timeout\"");
}

// A server that accepts connections and never answers.
class SilentServer : public ::testing::Test {
 protected:
  // Clears a value set in the developer's own shell; TearDown does the same for later tests and
  // runs even after a failed ASSERT.
  void SetUp() override { ::unsetenv("PGCONNECT_TIMEOUT"); }
  void TearDown() override { ::unsetenv("PGCONNECT_TIMEOUT"); }
  ConnectParams params(milliseconds default_limit) const {
    ConnectParams p{"127.0.0.1", port, "postgres", "secret", "db"};
    p.default_connect_limit = default_limit;
    return p;
  }
  test::StallingServer server;
  // Must stay below server, because members are initialised in the order they are declared. It
  // takes the text after the last colon of the URL.
  std::string port = server.url().substr(server.url().rfind(':') + 1);
};

TEST_F(SilentServer, ConnectEndsAtTheLimitNamingHostPortAndLimit) {
  struct Case {
    const char* env;  // PGCONNECT_TIMEOUT, nullptr: unset
    milliseconds fallback;
    std::string limit_text;
    milliseconds at_least;
  };
  const Case cases[] = {
      {nullptr, milliseconds(300), "300 ms", milliseconds(300)},
      {"1", seconds(30), "1 s", seconds(1)},
      {"0", milliseconds(200), "200 ms", milliseconds(200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit_text);
    // The value stays set for the following passes, so the case that needs it unset has to come
    // first.
    if (c.env != nullptr) ::setenv("PGCONNECT_TIMEOUT", c.env, 1);
    // The server is shared by all the cases, so only growth of the count proves that this attempt
    // reached it.
    const int before = server.accepted();
    auto start = Clock::now();
    auto conn = PgConnection::open(params(c.fallback));
    auto took = Clock::now() - start;
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().is(kConnectTimedOut));
    EXPECT_EQ(conn.error().message(), "could not connect to host \"127.0.0.1\" port " + port + " within " +
                                          c.limit_text + " (connect limit; PGCONNECT_TIMEOUT changes it)");
    EXPECT_GE(took, c.at_least);
    // The two seconds leave room for a slow machine while staying far from the 30 second fallback
    // of the second case.
    EXPECT_LT(took, c.at_least + seconds(2));
    EXPECT_GT(server.accepted(), before);  // it did get through to the server
  }
  ::setenv("PGCONNECT_TIMEOUT", "soon", 1);
  auto bad = PgConnection::open(params(seconds(30)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid integer value \"soon\" for connection option \"connect_timeout\"");
}

TEST_F(SilentServer, AnInterruptEndsTheConnectAtOnce) {
  // Has to exist before the thread starts: by default SIGINT would end the whole test process.
  InterruptScope scope;
  std::thread sender([] {
    std::this_thread::sleep_for(milliseconds(300));
    ::kill(::getpid(), SIGINT);
  });
  auto start = Clock::now();
  auto conn = PgConnection::open(params(seconds(30)));
  auto took = Clock::now() - start;
  // Joined before the first ASSERT, since returning with a joinable thread would terminate the
  // program.
  sender.join();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().is(kInterrupted));
  EXPECT_EQ(conn.error().message(), "interrupted by a signal");
  EXPECT_LT(took, seconds(2));
  // Once interrupted, nothing new is started.
  auto again = PgConnection::open(params(seconds(30)));
  // The interrupt is remembered, so a second connect is refused with the same error.
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kInterrupted));
}

}  // namespace
}  // namespace tandaru::migrate
