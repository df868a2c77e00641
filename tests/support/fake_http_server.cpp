/*
 * Records each request it receives, then lets the newest matching route answer it. The constructor
 * sends every registered httplib verb through one dispatch function and serves from its own
 * thread, while tests add routes and read recordings from theirs. m_mutex guards the routes and
 * recordings shared between them.
 */
#include "support/fake_http_server.hpp"

#include <regex>

namespace tandaru::test {

// Ignores case and returns the first match; an absent header and an empty one both give "".
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

FakeHttpServer::FakeHttpServer() {
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    auto q = req.target.find('?');
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    rec.headers = req.headers;
    rec.body = req.body;
    for (const auto& [name, file] : req.files) rec.files.push_back(file);
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Recorded before routing, so requests that end in 404 or 599 are listed too.
      m_requests.push_back(rec);
      for (auto it = m_routes.rbegin(); it != m_routes.rend(); ++it) {
        // The pattern must match the whole path without the query: "/users" does not match
        // "/users/1".
        if (it->method == req.method && std::regex_match(req.path, std::regex(it->pattern))) {
          handler = it->handler;
          break;
        }
      }
    }
    if (!handler) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    try {
      // Runs on a copy after the lock is released, so a handler can itself call on() or requests()
      // without deadlock.
      handler(req, res);
    } catch (...) {
      res.status = 599;
    }
  };
  for (const char* m : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"}) {
    std::string method = m;
    auto h = [dispatch](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    if (method == "GET") m_server.Get(".*", h);
    if (method == "POST") m_server.Post(".*", h);
    if (method == "PUT") m_server.Put(".*", h);
    if (method == "DELETE") m_server.Delete(".*", h);
    if (method == "PATCH") m_server.Patch(".*", h);
  }
  // Binding before the thread starts fixes the port that url() reports.
  m_port = m_server.bind_to_any_port("127.0.0.1");
  m_thread = std::thread([this] { m_server.listen_after_bind(); });
  while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
  // The thread must end before the members its handlers use are destroyed.
  m_server.stop();
  if (m_thread.joinable()) m_thread.join();
}

void FakeHttpServer::on(const std::string& method, const std::string& pattern, Handler handler) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_routes.push_back({method, pattern, std::move(handler)});
}

void FakeHttpServer::answer(const std::string& method, const std::string& pattern, int status, std::string body,
                            std::string content_type) {
  on(method, pattern, [status, body, content_type](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, content_type);
  });
}

std::string FakeHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}

void FakeHttpServer::clear_requests() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_requests.clear();
}

}  // namespace tandaru::test
