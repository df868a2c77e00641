/*
 * Works out the platform's port range from a setting, and answers the reservation step without
 * doing any work.
 */
#include "installer/ports.hpp"

#include <charconv>
#include <string>

#include "installer/env_file.hpp"

namespace tandaru::installer {

PortRange td_port_range(const Session& s) {
  std::string v = env_value(s, "TD_PORT_NGINX", "8100");
  int n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  PortRange r;
  // Trailing text is refused: with "8100x" from_chars stops early and the default stays.
  if (ec == std::errc() && ptr == v.data() + v.size() && n >= 1) r.first = n;
  return r;
}

Result<bool> td_ports_reserved(Session&) { return true; }

Status reserve_td_ports(Session&) { return {}; }

}  // namespace tandaru::installer
