/*
 * Works out which ports of the platform's range Windows could still hand to something else, and
 * closes those gaps with administered exclusions. The netsh listing is parsed into ranges, these
 * are subtracted from the configured range, and each remaining gap becomes one netsh command in a
 * single script run with elevation. The done check, the planning and the confirmation afterwards
 * share this path, so they agree on what counts as reserved. No listing is kept between calls;
 * each check runs netsh again.
 */
#include "installer/machine/port_reservation.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

#include "base/docker.hpp"
#include "base/text.hpp"
#include "installer/core/session.hpp"
#include "installer/machine/elevation.hpp"
#include "installer/workdir/env_file.hpp"

namespace tandaru::installer {

namespace {

// The digit test is needed because from_chars alone would accept a leading minus. A digit string
// too large for int still fails through ec, so "99999999999" is refused rather than wrapped.
bool decimal(const std::string& field, int& out) {
  if (field.empty() || !std::all_of(field.begin(), field.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return false;
  }
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
  return ec == std::errc() && ptr == field.data() + field.size();
}

// The search resumes after the inserted text, so a `to` that contains `from` is not expanded
// again. `from` must not be empty: it would match at every position and the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

}  // namespace

// With ten ports the highest accepted first port is 65535 - 10 + 1 = 65526, whose last port is
// 65535; 65527 already falls back to 8100. The value must be consumed to its end, so "8200x" falls
// back too.
PortRange td_port_range(const Session& s) {
  std::string v = env_value(s, "TD_PORT_NGINX", "8100");
  int n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  PortRange r;
  // The whole range must be TCP ports: a first port whose last one would
  // pass 65535 (or overflow) is no more usable than a negative one.
  if (ec == std::errc() && ptr == v.data() + v.size() && n >= 1 && n <= kMaxPort - r.count + 1) r.first = n;
  return r;
}

std::vector<PortExclusion> parse_port_exclusions(const std::string& listing) {
  std::vector<PortExclusion> out;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    auto f = text::fields(std::string_view(listing).substr(start, end - start));
    start = end + 1;
    PortExclusion e;
    // Headings and separator lines drop out here, as their first two fields are not both digits.
    // `e` is new on each pass, so a line where only the first field parsed leaves nothing behind.
    if (f.size() < 2 || !decimal(f[0], e.start) || !decimal(f[1], e.end)) continue;
    e.administered = f.size() >= 3 && f[2] == "*";
    out.push_back(e);
  }
  return out;
}

Result<std::vector<PortExclusion>> excluded_port_ranges(Session& s) {
  auto listing =
      docker::run_captured(s.runner(), "", "netsh", {"int", "ipv4", "show", "excludedportrange", "protocol=tcp"});
  if (!listing.status) return listing.status.error();
  return parse_port_exclusions(listing.out);
}

// Looks at dynamic exclusions as well as administered ones, unlike port_gaps. An empty result is
// no proof that the port is free of exclusions, since a failed listing looks the same.
std::optional<PortExclusion> exclusion_covering(Session& s, int port) {
  if (s.seams.platform != Platform::kWindows) return std::nullopt;
  auto list = excluded_port_ranges(s);
  if (!list) return std::nullopt;
  for (const auto& e : *list) {
    if (e.start <= port && port <= e.end) return e;
  }
  return std::nullopt;
}

// A port covered only by a dynamic exclusion still counts as a gap. The last gap grows only while
// ports are adjacent: for 8100-8109 with an administered 8103-8105 the result is 8100-8102 and
// 8106-8109.
std::vector<PortExclusion> port_gaps(const std::vector<PortExclusion>& exclusions, PortRange range) {
  std::vector<PortExclusion> gaps;
  for (int port = range.first; port <= range.last(); ++port) {
    bool reserved = std::any_of(exclusions.begin(), exclusions.end(), [port](const PortExclusion& e) {
      return e.administered && e.start <= port && port <= e.end;
    });
    if (reserved) continue;
    if (!gaps.empty() && gaps.back().end == port - 1) {
      gaps.back().end = port;
    } else {
      gaps.push_back({port, port, false});
    }
  }
  return gaps;
}

Result<std::vector<PortExclusion>> unreserved_port_gaps(Session& s) {
  auto list = excluded_port_ranges(s);
  if (!list) return list.error();
  return port_gaps(*list, td_port_range(s));
}

// Gap ends are inclusive, hence the + 1: 8106-8109 gives startport=8106 numberofports=4. In
// PowerShell a command after ";" runs even if the one before failed, so winnat is started again
// after a failed add. Expects at least one gap; reserve_td_ports returns earlier when there is
// none.
std::string reservation_script(const std::vector<PortExclusion>& gaps) {
  std::vector<std::string> commands;
  commands.reserve(gaps.size());
  for (const auto& g : gaps) {
    commands.push_back(fmt::format("netsh int ipv4 add excludedportrange protocol=tcp startport={} numberofports={}",
                                   g.start, g.end - g.start + 1));
  }
  return fmt::format("net stop winnat; {}; net start winnat", fmt::join(commands, "; "));
}

std::string manual_reservation_command(const std::string& script) { return replace_all(script, "; ", " && "); }

// A listing that fails is answered with false, not with an error.
Result<bool> td_ports_reserved(Session& s) {
  if (s.seams.platform != Platform::kWindows) return true;
  auto gaps = unreserved_port_gaps(s);
  return gaps && gaps->empty();
}

// Every path returns success: a failed listing, a declined prompt or a failed command ends in
// warnings and the caller carries on.
Status reserve_td_ports(Session& s) {
  if (s.seams.platform != Platform::kWindows) return {};
  Terminal& t = s.term;
  auto gaps = unreserved_port_gaps(s);
  if (!gaps) {
    t.warnf("Could not inspect the Windows port reservations ({}) - skipping.\n", gaps.error().message());
    return {};
  }
  if (gaps->empty()) return {};
  const PortRange range = td_port_range(s);
  std::vector<std::string> runs;
  for (const auto& g : *gaps) runs.push_back(fmt::format("{}-{}", g.start, g.end));
  t.infof(
      "Ports {} are not reserved on Windows yet - reserving them stops Hyper-V/WSL from randomly claiming the {}-{} "
      "range after a reboot.\n",
      fmt::join(runs, ", "), range.first, range.last());
  t.infof("An admin (UAC) prompt will appear - please approve it.\n");
  t.infof(
      "(A separate elevated PowerShell window may flash briefly - elevation requires a new process, which Windows "
      "always starts in C:\\Windows\\System32; it runs the reservation and closes itself.)\n");
  const std::string script = reservation_script(*gaps);
  auto args = elevated_powershell_args(script);
  // Failing to build the arguments and failing to run them end in the same Status, so both lead to
  // the manual instructions below.
  Status st = args ? docker::run_captured(s.runner(), "", kPowerShell, *args).status : Status(args.error());
  if (st) {
    // A successful run is not taken as proof. The listing is read again, and a remaining gap or an
    // unreadable listing turns the success into a failure.
    auto again = unreserved_port_gaps(s);
    if (again && again->empty()) {
      t.successf("Ports {}-{} are now reserved for Tandaru.\n", range.first, range.last());
      return {};
    }
    st = fail("the reservation did not take effect (ports in the range may be in use right now)");
  }
  t.warnf("Could not reserve ports {}-{}: {}\n", range.first, range.last(), st.error().message());
  t.warnf("Continuing without the reservation - Windows may claim the range after a reboot.\n");
  t.warnf("Reserve manually later in an ADMIN terminal (with the stack stopped):\n");
  t.warnf("    {}\n", manual_reservation_command(script));
  return {};
}

}  // namespace tandaru::installer
