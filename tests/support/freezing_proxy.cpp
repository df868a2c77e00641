/*
 * Relays bytes between test clients and one upstream server on a single background thread that
 * watches its sockets with poll(). The constructor opens a loopback listener and starts serve(),
 * which gives each accepted client its own upstream connection. freeze() only sets an atomic flag
 * that the loop reads; from then on the pairs stay open but unread, and new clients are parked.
 * The destructor wakes the loop through a pipe and joins it before closing what is left, since the
 * socket lists have no lock.
 */
#include "support/freezing_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <stdexcept>

namespace tandaru::test {

namespace {

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FreezingProxy::FreezingProxy(const std::string& host, int port) : m_host(host), m_upstream_port(port) {
  m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one, which getsockname() writes back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (m_listen_fd < 0 || ::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(m_listen_fd, 16) != 0 || ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(m_wake, O_CLOEXEC) != 0) {
    throw std::runtime_error("freezing proxy: cannot listen on 127.0.0.1");
  }
  m_port = ntohs(addr.sin_port);
  m_thread = std::thread([this] { serve(); });
}

FreezingProxy::~FreezingProxy() {
  (void)!::write(m_wake[1], "x", 1);
  m_thread.join();
  for (auto [client, upstream] : m_pairs) {
    ::close(client);
    ::close(upstream);
  }
  for (int fd : m_silent) ::close(fd);
  ::close(m_listen_fd);
  ::close(m_wake[0]);
  ::close(m_wake[1]);
}

void FreezingProxy::serve() {
  for (;;) {
    const bool frozen = m_frozen;
    std::vector<pollfd> fds = {{m_wake[0], POLLIN, 0}, {m_listen_fd, POLLIN, 0}};
    if (!frozen) {
      for (auto [client, upstream] : m_pairs) {
        fds.push_back({client, POLLIN, 0});
        fds.push_back({upstream, POLLIN, 0});
      }
    }
    // A short period, so that freeze() takes effect at once.
    if (::poll(fds.data(), fds.size(), 20) < 0) continue;
    if (fds[0].revents != 0) return;
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      // Reads the flag again, because freeze() may have been called while poll() waited; such a
      // client must be parked, not connected upstream.
      if (fd >= 0 && m_frozen) {
        m_silent.push_back(fd);
        ++m_accepted_frozen;
      } else if (fd >= 0) {
        int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(m_upstream_port));
        ::inet_pton(AF_INET, m_host.c_str(), &addr.sin_addr);
        if (up >= 0 && ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          m_pairs.emplace_back(fd, up);
        } else {
          ::close(fd);
          if (up >= 0) ::close(up);
        }
      }
    }
    if (frozen || m_frozen) continue;
    std::set<size_t> closed;
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // Two entries per pair follow the two fixed ones: indices 2 and 3 give pair 0, 4 and 5 give
      // pair 1. A pair accepted in this round was appended, so it shifts none of them.
      const auto& pair = m_pairs[(i - 2) / 2];
      const int from = fds[i].fd;
      const int to = from == pair.first ? pair.second : pair.first;
      char buf[16384];
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0 || !write_all(to, buf, static_cast<size_t>(n))) closed.insert((i - 2) / 2);
    }
    // Erasing from the highest index down keeps the lower ones valid. The set holds a pair once
    // even when both of its sides ended.
    for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
      ::close(m_pairs[*it].first);
      ::close(m_pairs[*it].second);
      m_pairs.erase(m_pairs.begin() + static_cast<long>(*it));
    }
  }
}

}  // namespace tandaru::test
