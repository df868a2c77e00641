#pragma once
// The platform's port range. Reserving it matters only on Windows, where the
// network address translation service may hand out blocks of ports; on this
// platform there is nothing to reserve and the step reports done.
#include "base/error.hpp"

namespace tandaru::installer {

struct Session;

struct PortRange {
  int first = 8100;
  int count = 10;
  int last() const { return first + count - 1; }
};

// Ten ports from TD_PORT_NGINX (.env, then .env.example, else 8100); a value
// that is not an integer or is below 1 gives 8100.
PortRange td_port_range(const Session& s);

Result<bool> td_ports_reserved(Session& s);
Status reserve_td_ports(Session& s);

}  // namespace tandaru::installer
