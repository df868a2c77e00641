/*
 * Answers the network questions with plain POSIX sockets. The two bind tests open a socket, try
 * the address and close it again, so the port is not kept. dial_tcp resolves the name on a
 * detached thread, then hands the addresses in turn to connect_one, all under one deadline. Helper
 * thread and caller share a Lookup: its mutex guards the result, and the last owner to let go
 * frees the address list.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/net.hpp"

namespace tandaru::net {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string host_port(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// Name resolution on a helper thread, so the caller's time limit covers it;
// a lookup that outlives the limit finishes on its own and is dropped.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  addrinfo* list = nullptr;
  ~Lookup() {
    if (list != nullptr) freeaddrinfo(list);
  }
};

Result<std::shared_ptr<Lookup>> resolve(const std::string& host, const std::string& port,
                                        SteadyClock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>();
  // The thread holds its own shared_ptr and copies of both strings, since a caller that times out
  // returns while getaddrinfo still runs.
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    std::lock_guard<std::mutex> lock(lookup->mu);
    lookup->rc = rc;
    lookup->list = list;
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(lookup->mu);
  // The predicate catches an answer that came before the wait began, and ignores spurious
  // wake-ups.
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return fail(fmt::format("lookup {}: i/o timeout", host));
  }
  if (lookup->rc != 0) return fail(fmt::format("lookup {}: {}", host, gai_strerror(lookup->rc)));
  return lookup;
}

std::string numeric_address(const addrinfo* ai) {
  char host[NI_MAXHOST] = {0};
  char serv[NI_MAXSERV] = {0};
  // The numeric flags keep getnameinfo from a reverse name lookup, which no deadline would bound.
  if (getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) !=
      0) {
    return "?";
  }
  return host_port(host, serv);
}

// One non-blocking connect, bounded by `deadline`; the socket is closed again.
Status connect_one(const addrinfo* ai, SteadyClock::time_point deadline) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return fail(fmt::format("socket: {}", std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Built before connect, because a call between connect and the errno check could overwrite
  // errno.
  std::string where = numeric_address(ai);
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return {};
  if (errno != EINPROGRESS) return fail(fmt::format("dial tcp {}: {}", where, std::strerror(errno)));
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return fail(fmt::format("dial tcp {}: i/o timeout", where));
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    // Writable only means the attempt is over; SO_ERROR tells whether it succeeded (0) or why it
    // failed.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return {};
    return fail(fmt::format("dial tcp {}: {}", where, std::strerror(err)));
  }
}

}  // namespace

bool ipv6_loopback_available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = 0;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool can_listen_any(IpFamily ip_family, uint16_t port) {
  const int family = ip_family == IpFamily::kV4 ? AF_INET : AF_INET6;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return family == AF_INET6 && errno == EAFNOSUPPORT;  // no IPv6 here: nobody holds it there
  // Lets the bind pass over old connections still in TIME_WAIT on the port; a live listener still
  // makes it fail.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = -1;
  if (family == AF_INET) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // With IPV6_V6ONLY set, an IPv4 listener on the same port does not turn the IPv6 answer false.
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // On Linux, SO_REUSEADDR lets two sockets bind one port while neither listens, so only listen
  // settles the answer.
  if (rc == 0) rc = ::listen(fd, 1);
  ::close(fd);
  return rc == 0;
}

Status dial_tcp(const std::string& host, const std::string& port, std::chrono::steady_clock::time_point deadline) {
  auto lookup = resolve(host, port, deadline);
  if (!lookup) return lookup.error();
  Status last = fail(fmt::format("lookup {}: no address", host));
  for (const addrinfo* ai = (*lookup)->list; ai != nullptr; ai = ai->ai_next) {
    last = connect_one(ai, deadline);
    if (last) return {};
  }
  // No address could be reached: the caller sees only the last one's error.
  return last;
}

}  // namespace tandaru::net
