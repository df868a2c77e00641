/*
 * Runs a loopback TCP peer that sends each new connection the fixed prefix, then drains its input
 * without answering. The constructor opens the listener and a wake pipe before starting the thread
 * that runs serve(). The destructor writes to the pipe, joins the thread and only then closes the
 * descriptors, so m_clients needs no lock. The accepted count is atomic because tests may read it
 * while the thread runs.
 */
#include "support/stalling_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tandaru::test {

StallingServer::StallingServer(std::string prefix) : m_prefix(std::move(prefix)) {
  m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (m_listen_fd < 0 || ::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(m_listen_fd, 8) != 0 || ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(m_wake, O_CLOEXEC) != 0) {
    throw std::runtime_error("stalling server: cannot listen on 127.0.0.1");
  }
  // The port was left at 0 for bind, so the kernel picked a free one and getsockname wrote it back
  // into addr.
  m_port = ntohs(addr.sin_port);
  m_thread = std::thread([this] { serve(); });
}

StallingServer::~StallingServer() {
  (void)!::write(m_wake[1], "x", 1);
  m_thread.join();
  for (int fd : m_clients) ::close(fd);
  ::close(m_listen_fd);
  ::close(m_wake[0]);
  ::close(m_wake[1]);
}

std::string StallingServer::url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

void StallingServer::serve() {
  for (;;) {
    std::vector<pollfd> fds = {{m_wake[0], POLLIN, 0}, {m_listen_fd, POLLIN, 0}};
    for (int fd : m_clients) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) return;
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        m_clients.push_back(fd);
        ++m_accepted;
        if (!m_prefix.empty()) (void)!::write(fd, m_prefix.data(), m_prefix.size());
      }
    }
    // Whatever the clients send is read and dropped; nothing more is written.
    for (size_t i = 2; i < fds.size(); ++i) {
      // The array was built before the accept above, so a client added in this round is first
      // polled in the next one.
      if (fds[i].revents == 0) continue;
      char buf[4096];
      if (::read(fds[i].fd, buf, sizeof buf) <= 0) {
        ::close(fds[i].fd);
        // Dropping the descriptor keeps the destructor from closing it a second time; the loop
        // walks fds, so erasing here does not disturb it.
        std::erase(m_clients, fds[i].fd);
      }
    }
  }
}

}  // namespace tandaru::test
