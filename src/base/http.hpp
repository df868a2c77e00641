#pragma once
// A small HTTP client over libcurl. One request at a time, no global state
// beyond curl_global_init (done once, lazily).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tandaru::http {

struct Response;

inline constexpr size_t kDefaultMaxBody = size_t{16} << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order; curl adds only what a body needs (Content-Length, and
  // a form Content-Type when the request names none).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When not empty, the body is these pieces one after the other, sent from
  // where they lie without a copy (a large upload is held once). They must
  // stay valid until perform returns.
  std::vector<std::string_view> body_pieces;
  // Whole-request limit; zero means none (large transfers have none).
  std::chrono::milliseconds timeout{0};
  // Every request gives up when the connection is not up within
  // `connect_timeout`, or when less than one byte per second moves for
  // `stall_timeout` (a server that accepts and then falls silent). Zero
  // switches either off.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  // A body read into Response::body (no `sink`) larger than this is an
  // error; the transfer stops there.
  size_t max_body = kDefaultMaxBody;
  bool follow_redirects = true;
  // For requests that carry secrets: a redirect is followed only within the
  // same scheme, host and port; one to elsewhere is an error naming the
  // target's host. Every response, redirects too, reaches `on_head`/`sink`.
  bool same_origin_redirects_only = false;
  // HTTP basic authentication, sent in the Authorization header (never in
  // the URL); empty username: none.
  std::string username;
  std::string password;
  // Extra CA bundle (PEM) trusted for this request; empty: the system's.
  // Certificate verification is never switched off.
  std::string ca_file;
  // Receives the body in chunks instead of Response::body; returning false
  // aborts the transfer with an error.
  std::function<bool(const char* data, size_t size)> sink;
  // Called once with the final response's status and headers, before any of
  // its body reaches `sink` (for an empty body: when the transfer ends).
  // Returning false skips the body: the transfer stops there and perform
  // returns that response with an empty body, not an error.
  std::function<bool(const Response& head)> on_head;
  // Called while the transfer runs with the bytes of the body sent so far
  // when the request has one, else received so far, and the total (0 when
  // unknown).
  std::function<void(uint64_t done, uint64_t total)> progress;
};

struct Response {
  long status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lower_name) const;
};

// "404 Not Found": the code and its standard reason phrase (the code alone
// when it has none).
std::string status_text(long status);

// Performs the request. Transport failures (DNS, refused connection, time-out,
// TLS) are errors; any HTTP status is a Response. Redirects never go from
// https to plain http.
Result<Response> perform(const Request& req);

// "application/x-www-form-urlencoded" body of the fields in the given order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
std::string url_escape(const std::string& s);

}  // namespace tandaru::http
