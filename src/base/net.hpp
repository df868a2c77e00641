#pragma once
// Questions about this machine's network that the socket libraries answer
// differently on each system.
#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace tandaru::net {

// True when this machine can bind the IPv6 loopback address at all.
bool ipv6_loopback_available();

enum class IpFamily { kV4, kV6 };

// Whether a socket of `family` can listen on `port` of every address (true
// for kV6 where the system has no IPv6: nobody holds the port there).
bool can_listen_any(IpFamily family, uint16_t port);

// Opens a TCP connection to `host`:`port` and closes it again, trying each
// address the name resolves to, all within `deadline` (the lookup included).
// The errors read "lookup <host>: <why>" and "dial tcp <address>: <why>"
// ("i/o timeout" when the deadline passes).
Status dial_tcp(const std::string& host, const std::string& port, std::chrono::steady_clock::time_point deadline);

}  // namespace tandaru::net
