// Winsock forms of the network questions: the same answers and error texts
// as on POSIX systems, with Winsock's own error texts.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/net.hpp"
#include "base/win32.hpp"

namespace tandaru::net {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Winsock is started once per process and stays up until it ends.
bool winsock_ready() {
  // A function-local static runs the lambda once, even when several threads arrive together; a
  // failed start is remembered too and not tried again.
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

std::string host_port(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// Closes its socket whichever way the function returns; INVALID_SOCKET, the starting value, is
// skipped, so a failed open closes nothing. A copy would close the same handle twice.
struct Socket {
  SOCKET s = INVALID_SOCKET;
  ~Socket() {
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
};

// Name resolution on a helper thread, so the caller's time limit covers it;
// a lookup that outlives the limit finishes on its own and is dropped.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  ADDRINFOW* list = nullptr;
  ~Lookup() {
    if (list != nullptr) ::FreeAddrInfoW(list);
  }
};

Result<std::shared_ptr<Lookup>> resolve(const std::string& host, const std::string& port,
                                        SteadyClock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>();
  // Captures by value: after a timeout the caller's strings may be gone while the lookup still
  // runs, and the thread's own shared_ptr keeps the Lookup alive.
  std::thread([lookup, host, port] {
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* list = nullptr;
    int rc = ::GetAddrInfoW(win32::widen(host).c_str(), win32::widen(port).c_str(), &hints, &list);
    // Locked only after the lookup has returned, so the caller can wake at its deadline while
    // GetAddrInfoW is still busy.
    std::lock_guard<std::mutex> lock(lookup->mu);
    lookup->rc = rc;
    lookup->list = list;
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return fail(fmt::format("lookup {}: i/o timeout", host));
  }
  if (lookup->rc != 0) return fail(fmt::format("lookup {}: {}", host, win32::error_text(lookup->rc)));
  return lookup;
}

std::string numeric_address(const ADDRINFOW* ai) {
  wchar_t host[NI_MAXHOST] = {0};
  wchar_t serv[NI_MAXSERV] = {0};
  // Both flags ask for numbers, so no reverse lookup runs and the text shows the address tried,
  // not the name.
  if (::GetNameInfoW(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen), host, NI_MAXHOST, serv, NI_MAXSERV,
                     NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return host_port(win32::narrow(host), win32::narrow(serv));
}

// One non-blocking connect, bounded by `deadline`; the socket is closed again.
Status connect_one(const ADDRINFOW* ai, SteadyClock::time_point deadline) {
  Socket sock;
  sock.s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (sock.s == INVALID_SOCKET) return fail(fmt::format("socket: {}", win32::error_text(::WSAGetLastError())));
  u_long nonblocking = 1;
  ::ioctlsocket(sock.s, FIONBIO, &nonblocking);
  std::string where = numeric_address(ai);
  if (::connect(sock.s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) return {};
  int err = ::WSAGetLastError();
  // WSAEWOULDBLOCK is how Winsock says a non-blocking connect is under way; other errors are final
  // for this address.
  if (err != WSAEWOULDBLOCK) return fail(fmt::format("dial tcp {}: {}", where, win32::error_text(err)));
  for (;;) {
    // Worked out anew each round; the cast drops fractions, so 0.6 ms left becomes 0 and counts as
    // timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return fail(fmt::format("dial tcp {}: i/o timeout", where));
    WSAPOLLFD p{sock.s, POLLWRNORM, 0};
    int n = ::WSAPoll(&p, 1, static_cast<INT>(left));
    if (n <= 0) continue;
    // A finished connect ends the poll; SO_ERROR holds its outcome, 0 for connected.
    int so_error = 0;
    int len = sizeof so_error;
    if (::getsockopt(sock.s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0) {
      so_error = ::WSAGetLastError();
    }
    if (so_error == 0) return {};
    return fail(fmt::format("dial tcp {}: {}", where, win32::error_text(so_error)));
  }
}

}  // namespace

bool ipv6_loopback_available() {
  if (!winsock_ready()) return false;
  Socket sock;
  sock.s = ::WSASocketW(AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (sock.s == INVALID_SOCKET) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // Port 0 lets the system pick a free port, so a port in use cannot turn the answer false.
  addr.sin6_port = 0;
  return ::bind(sock.s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool can_listen_any(IpFamily ip_family, uint16_t port) {
  if (!winsock_ready()) return false;
  const int family = ip_family == IpFamily::kV4 ? AF_INET : AF_INET6;
  Socket sock;
  sock.s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  // Only a missing IPv6 counts as listenable; other failures, and any for IPv4, answer false. The
  // error is read before the destructor of sock runs.
  if (sock.s == INVALID_SOCKET) return family == AF_INET6 && ::WSAGetLastError() == WSAEAFNOSUPPORT;
  // Exclusive use: Windows would otherwise let this bind beside a listener.
  BOOL one = TRUE;
  ::setsockopt(sock.s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  int rc = -1;
  if (family == AF_INET) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(sock.s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    ::setsockopt(sock.s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
    // With IPV6_V6ONLY the socket claims only the IPv6 side, so an IPv4 listener on the port does
    // not affect this answer.
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_any;
    rc = ::bind(sock.s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc == 0) rc = ::listen(sock.s, 1);
  return rc == 0;
}

Status dial_tcp(const std::string& host, const std::string& port, std::chrono::steady_clock::time_point deadline) {
  // Winsock must be up before resolve, whose thread calls GetAddrInfoW; a failed start is reported
  // in the form of a lookup error.
  if (!winsock_ready()) return fail(fmt::format("lookup {}: the network cannot be used", host));
  auto lookup = resolve(host, port, deadline);
  if (!lookup) return lookup.error();
  // Stands only if the list is empty; otherwise the loop overwrites it, and the last address's
  // failure is returned.
  Status last = fail(fmt::format("lookup {}: no address", host));
  // The addresses share what time is left: under a 5 s deadline, if the first uses 4 s, the second
  // has 1 s.
  for (const ADDRINFOW* ai = (*lookup)->list; ai != nullptr; ai = ai->ai_next) {
    last = connect_one(ai, deadline);
    if (last) return {};
  }
  return last;
}

}  // namespace tandaru::net
