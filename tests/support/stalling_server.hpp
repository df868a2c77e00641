#pragma once
// A raw TCP listener on 127.0.0.1 that misbehaves below HTTP: it accepts
// connections, reads what the client sends, writes a fixed prefix (for
// instance a status line and headers, or nothing) and then falls silent
// until it is destroyed.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tandaru::test {

class StallingServer {
 public:
  explicit StallingServer(std::string prefix = "");
  ~StallingServer();
  StallingServer(const StallingServer&) = delete;
  StallingServer& operator=(const StallingServer&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  int accepted() const { return m_accepted; }

 private:
  void serve();
  std::string m_prefix;
  int m_listen_fd = -1;
  int m_port = 0;
  int m_wake[2] = {-1, -1};
  std::atomic<int> m_accepted{0};
  std::vector<int> m_clients;
  std::thread m_thread;
};

}  // namespace tandaru::test
