#pragma once
// An in-process HTTP server on 127.0.0.1 with an ephemeral port. Tests add
// handlers per method and path; every request is recorded.
#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tandaru::test {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // raw query string without '?'
  httplib::Headers headers;
  std::string body;
  std::vector<httplib::MultipartFormData> files;  // multipart parts, in order
  std::string header(const std::string& name) const;
};

class FakeHttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Register before start() or at any time; later registrations of the same
  // pattern win. `pattern` is a regular expression over the path.
  void on(const std::string& method, const std::string& pattern, Handler handler);
  // Shortcut: always answer `status` with `body` and `content_type`.
  void answer(const std::string& method, const std::string& pattern, int status, std::string body,
              std::string content_type = "application/json");

  int port() const { return m_port; }
  std::string url() const;  // "http://127.0.0.1:<port>"
  std::vector<RecordedRequest> requests() const;
  void clear_requests();

 private:
  httplib::Server m_server;
  std::thread m_thread;
  int m_port = 0;
  mutable std::mutex m_mutex;
  std::vector<RecordedRequest> m_requests;
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> m_routes;
};

}  // namespace tandaru::test
