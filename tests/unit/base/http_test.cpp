/*
 * Runs perform() against local servers, so that real transfers show how a request is built,
 * followed and cut short. The server's record of requests and the bytes reaching the sink are
 * compared with what the caller asked for. Several tests turn on what must not happen: no body
 * after a declined head, no request after a bad header or refused option, no endless wait or
 * unbounded memory use. An HTTP error status is still a successful result here; only a request
 * that could not be completed gives an error.
 */
#include "base/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "support/fake_http_server.hpp"
#include "support/stalling_server.hpp"

namespace tandaru::http {
namespace {

TEST(HttpOnHead, DecliningTheBodyReturnsTheResponseWithoutFeedingTheSink) {
  test::FakeHttpServer server;
  // The body is large enough that it would show up in the sink if the transfer were not stopped at
  // the head.
  server.answer("GET", "/missing", 404, std::string(100000, 'x'), "text/plain");
  Request req;
  req.url = server.url() + "/missing";
  long seen = 0;
  size_t sunk = 0;
  req.on_head = [&](const Response& head) {
    seen = head.status;
    // False means the body is not wanted. perform() must still return the response as a success,
    // not report the early stop as a failed transfer.
    return false;
  };
  req.sink = [&](const char*, size_t n) {
    sunk += n;
    return true;
  };
  auto resp = perform(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(seen, 404);
  EXPECT_EQ(sunk, 0u);
  EXPECT_TRUE(resp->body.empty());
}

TEST(HttpOnHead, CalledOnceWithTheFinalResponseAfterRedirects) {
  test::FakeHttpServer server;
  // The redirect answers with a body of its own. Neither its head nor "moved" may reach the
  // caller, who should see only the final 200 and "hello".
  server.on("GET", "/old", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/new");
    res.set_content("moved", "text/plain");
  });
  server.answer("GET", "/new", 200, "hello", "text/plain");
  // With an empty body no data ever arrives, so a callback triggered only by the first piece of
  // data would not run for this path.
  server.answer("GET", "/empty", 200, "", "text/plain");
  for (const char* path : {"/old", "/empty"}) {
    Request req;
    req.url = server.url() + path;
    int calls = 0;
    long seen = 0;
    std::string body;
    req.on_head = [&](const Response& head) {
      ++calls;
      seen = head.status;
      EXPECT_TRUE(body.empty()) << "the head comes before the body";
      return true;
    };
    req.sink = [&](const char* d, size_t n) {
      body.append(d, n);
      return true;
    };
    auto resp = perform(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(calls, 1) << path;
    EXPECT_EQ(seen, 200) << path;
    EXPECT_EQ(body, std::string(path) == "/old" ? "hello" : "") << path;
  }
}

TEST(HttpBodyPieces, SentInOrderAndAgainAfterARedirectThatKeepsTheMethod) {
  test::FakeHttpServer server;
  server.on("POST", "/old", [](const httplib::Request&, httplib::Response& res) {
    // Unlike 302, status 307 obliges the client to repeat the POST with its body, so the pieces
    // must be sent from the beginning a second time.
    res.status = 307;
    res.set_header("Location", "/new");
  });
  server.answer("POST", "/new", 201, "stored", "text/plain");
  // Pieces around a large one that spans many reads, and an empty one.
  const std::string big(300000, 'b');
  for (const char* path : {"/new", "/old"}) {
    SCOPED_TRACE(path);
    // Forget the previous round, so the checks below see only the requests of this path.
    server.clear_requests();
    Request req;
    req.method = "POST";
    req.url = server.url() + path;
    req.headers = {{"Content-Type", "application/octet-stream"}};
    req.body_pieces = {"head|", big, "", "|tail"};
    auto resp = perform(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 201);
    auto seen = server.requests();
    ASSERT_FALSE(seen.empty());
    for (const auto& r : seen) {
      EXPECT_EQ(r.body, "head|" + big + "|tail") << r.path;
      // The two short pieces, "head|" and "|tail", have 5 bytes each: 300000 + 10 = 300010. The
      // length is announced up front although the body comes in pieces.
      EXPECT_EQ(r.header("Content-Length"), std::to_string(big.size() + 10)) << r.path;
    }
    EXPECT_EQ(seen.back().path, "/new");
  }
}

TEST(HttpLimits, ASilentServerEndsTheRequestAfterTheStallLimit) {
  // Silent from the start, or silent in the middle of a body.
  for (const char* prefix : {"", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"}) {
    SCOPED_TRACE(prefix);
    // The second prefix promises 100 bytes and delivers 3, so the limit has to work during the
    // body as well as before the first byte.
    test::StallingServer server(prefix);
    Request req;
    req.url = server.url() + "/checksums.txt";
    req.stall_timeout = std::chrono::seconds(1);
    const auto start = std::chrono::steady_clock::now();
    auto resp = perform(req);
    ASSERT_FALSE(resp);
    // This is curl's wording for a transfer that stays below its minimum speed, which shows that
    // the stall limit ended the request and not some other failure.
    EXPECT_NE(resp.error().message().find("Operation too slow"), std::string::npos) << resp.error().message();
    // Far more than the one second set above, to allow for a slow machine, yet far below the
    // default of 60.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  // Requests carry both limits unless told otherwise.
  Request plain;
  EXPECT_EQ(plain.stall_timeout, std::chrono::seconds(60));
  EXPECT_GT(plain.connect_timeout.count(), 0);
}

TEST(HttpLimits, BodiesHeldInMemoryAreCappedButStreamedOnesAreNot) {
  test::FakeHttpServer server;
  // Atomic because the server's thread adds to it while the test's thread reads it.
  std::atomic<size_t> sent{0};
  server.on("GET", "/endless", [&sent](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&sent](size_t, httplib::DataSink& sink) {
      static const std::string kChunk(64 * 1024, '[');
      if (sent > (size_t{512} << 20)) return false;  // a safety net, far above the cap
      // The write fails once the client has hung up, which ends the endless answer.
      if (!sink.write(kChunk.data(), kChunk.size())) return false;
      sent += kChunk.size();
      return true;
    });
  });
  Request req;
  req.url = server.url() + "/endless";
  auto resp = perform(req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Get \"" + req.url + "\": response body larger than 16 MiB");
  // The server may have sent more than the 16 MiB cap, as data waits in socket buffers, but
  // staying below 64 MiB shows the client stopped early and did not read on to the 512 MiB net.
  EXPECT_LT(sent.load(), size_t{64} << 20);

  server.answer("GET", "/sized", 200, std::string(1000, 'x'), "text/plain");
  req.url = server.url() + "/sized";
  // The limit is inclusive: a body of exactly 1000 bytes passes, and with 999 the same body is
  // refused.
  req.max_body = 1000;
  EXPECT_TRUE(perform(req));
  req.max_body = 999;
  EXPECT_EQ(perform(req).error().message(), "Get \"" + req.url + "\": response body larger than 999 bytes");
  size_t sunk = 0;
  // max_body is still 999, yet all 1000 bytes arrive: with a sink nothing piles up in memory, so
  // the cap does not apply.
  req.sink = [&sunk](const char*, size_t n) {
    sunk += n;
    return true;
  };
  EXPECT_TRUE(perform(req));
  EXPECT_EQ(sunk, 1000u);
}

TEST(HttpHeaders, ValuesWithControlCharactersAreNeverSent) {
  test::FakeHttpServer server;
  server.answer("GET", "/addons", 200, "[]");
  // A line break in a value would start a new header line of the value's choosing. The value with
  // the zero byte is given its length, 4, because the string would otherwise end at that byte.
  for (const std::string& value :
       {std::string("t1\r\nX-Injected: yes"), std::string("t1\n"), std::string("t1\0x", 4), std::string("t1\x7f")}) {
    Request req;
    req.url = server.url() + "/addons";
    req.headers = {{"x-active-tenant", value}};
    auto resp = perform(req);
    ASSERT_FALSE(resp);
    // The message names the header but does not repeat the value.
    EXPECT_EQ(resp.error().message(), "Get \"" + req.url +
                                          "\": the value of header \"x-active-tenant\" holds a control character and "
                                          "cannot be sent");
  }
  EXPECT_TRUE(server.requests().empty());
  Request tab;
  tab.url = server.url() + "/addons";
  // Tab is the control character that HTTP allows inside a header value, so it must go through.
  tab.headers = {{"x-active-tenant", "a\tb"}};
  EXPECT_TRUE(perform(tab));
}

// curl takes no text option longer than 8,000,000 bytes. A refused option
// must stop the request, never send it without the option (without the
// password, or trusting the system's CAs in place of the given bundle).
TEST(HttpOptions, AnOptionCurlRefusesStopsTheRequestBeforeItIsSent) {
  test::FakeHttpServer server;
  server.answer("GET", "/x", 200, "ok");
  // One byte above the limit, so the refusal comes from curl itself.
  const std::string too_long(8'000'001, 'a');
  const struct {
    const char* option;
    std::function<void(Request&)> set;
  } cases[] = {
      {"PASSWORD",
       [&](Request& r) {
         // The user name is short and acceptable, leaving the password as the only option that can
         // be refused.
         r.username = "u";
         r.password = too_long;
       }},
      {"USERNAME", [&](Request& r) { r.username = too_long; }},
      {"CAINFO", [&](Request& r) { r.ca_file = "/tmp/" + too_long; }},
      {"CUSTOMREQUEST", [&](Request& r) { r.method = "PUT" + too_long; }},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = server.url() + "/x";
    c.set(req);
    auto resp = perform(req);
    ASSERT_FALSE(resp) << c.option;
    EXPECT_NE(resp.error().message().find("curl refused option " + std::string(c.option) + ": "), std::string::npos)
        << resp.error().message().substr(0, 200);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpStatusText, CodeAndReason) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  // A code without a known reason gives the bare number, with no trailing space.
  EXPECT_EQ(status_text(599), "599");
}

}  // namespace
}  // namespace tandaru::http
