#include "base/http.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_http_server.hpp"

namespace tandaru::http {
namespace {

TEST(HttpOnHead, DecliningTheBodyReturnsTheResponseWithoutFeedingTheSink) {
  test::FakeHttpServer server;
  server.answer("GET", "/missing", 404, std::string(100000, 'x'), "text/plain");
  Request req;
  req.url = server.url() + "/missing";
  long seen = 0;
  size_t sunk = 0;
  req.on_head = [&](const Response& head) {
    seen = head.status;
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
  server.on("GET", "/old", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/new");
    res.set_content("moved", "text/plain");
  });
  server.answer("GET", "/new", 200, "hello", "text/plain");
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
    res.status = 307;
    res.set_header("Location", "/new");
  });
  server.answer("POST", "/new", 201, "stored", "text/plain");
  // Pieces around a large one that spans many reads, and an empty one.
  const std::string big(300000, 'b');
  for (const char* path : {"/new", "/old"}) {
    SCOPED_TRACE(path);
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
      EXPECT_EQ(r.header("Content-Length"), std::to_string(big.size() + 10)) << r.path;
    }
    EXPECT_EQ(seen.back().path, "/new");
  }
}

TEST(HttpStatusText, CodeAndReason) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(599), "599");
}

}  // namespace
}  // namespace tandaru::http
