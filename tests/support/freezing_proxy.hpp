#pragma once
// A TCP proxy on 127.0.0.1 in front of one upstream address (a loopback
// server) that can fall silent, as a server or network does that stops
// answering in the middle of a conversation: until freeze() it forwards
// both ways; from then on it forwards nothing, keeps every connection open
// and accepts new connections without ever answering them.
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tandaru::test {

class FreezingProxy {
 public:
  // `host` is an IPv4 address.
  FreezingProxy(const std::string& host, int port);
  ~FreezingProxy();
  FreezingProxy(const FreezingProxy&) = delete;
  FreezingProxy& operator=(const FreezingProxy&) = delete;

  int port() const { return m_port; }
  void freeze() { m_frozen = true; }
  // Connections accepted since freeze() (a cancel request, say).
  int accepted_while_frozen() const { return m_accepted_frozen; }

 private:
  void serve();
  std::string m_host;
  int m_upstream_port;
  int m_listen_fd = -1;
  int m_port = 0;
  int m_wake[2] = {-1, -1};
  std::atomic<bool> m_frozen{false};
  std::atomic<int> m_accepted_frozen{0};
  std::vector<std::pair<int, int>> m_pairs;  // client, upstream
  std::vector<int> m_silent;                 // accepted while frozen
  std::thread m_thread;
};

}  // namespace tandaru::test
