#pragma once
// The platform's port range, and its reservation on Windows, where the
// network address translation service may hand out blocks of ports after a
// reboot: the range is reserved for good as administered port exclusions.
// On other systems there is nothing to reserve and the step reports done.
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tandaru::installer {

struct Session;

inline constexpr int kMaxPort = 65535;

struct PortRange {
  int first = 8100;
  int count = 10;
  int last() const { return first + count - 1; }
};

// Ten ports from TD_PORT_NGINX (.env, then .env.example, else 8100); a value
// that is not an integer, is below 1, or whose ten ports would not all lie
// within 1-65535 gives 8100.
PortRange td_port_range(const Session& s);

// One excluded range of the system's listing; `administered` ones were made
// by an administrator ("*"), the others are dynamic reservations.
struct PortExclusion {
  int start = 0;
  int end = 0;
  bool administered = false;
  bool operator==(const PortExclusion&) const = default;
};

// The exclusions of a `netsh int ipv4 show excludedportrange` listing: lines
// whose first two fields are decimal integers.
std::vector<PortExclusion> parse_port_exclusions(const std::string& listing);
// Runs the listing (Windows).
Result<std::vector<PortExclusion>> excluded_port_ranges(Session& s);
// The first exclusion covering `port`; nothing when the listing fails or on
// other systems.
std::optional<PortExclusion> exclusion_covering(Session& s, int port);

// Runs of ports of `range` not covered by an administered exclusion, in
// ascending order (returned with `administered` false).
std::vector<PortExclusion> port_gaps(const std::vector<PortExclusion>& exclusions, PortRange range);
Result<std::vector<PortExclusion>> unreserved_port_gaps(Session& s);

// "net stop winnat; netsh ... ; net start winnat" for the gaps.
std::string reservation_script(const std::vector<PortExclusion>& gaps);
// The script for an administrator's terminal: every "; " becomes " && ".
std::string manual_reservation_command(const std::string& script);

Result<bool> td_ports_reserved(Session& s);
Status reserve_td_ports(Session& s);

}  // namespace tandaru::installer
