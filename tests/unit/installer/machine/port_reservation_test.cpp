/*
 * Checks how the installer reserves its ten TCP ports on Windows, where other software may claim
 * port ranges. The tests follow the data through the parts: the range from .env, the parsed netsh
 * listing, the gaps not yet reserved, and the script that fills them. The flow tests then run the
 * check and the step together on a stub session that answers netsh by rules and records the
 * PowerShell call. The reservation is optional, so the step succeeds even when it can't be made,
 * and on other platforms it does nothing.
 */
#include "installer/machine/port_reservation.hpp"

#include <gtest/gtest.h>

#include "installer/machine/elevation.hpp"
#include "unit/installer/fixture.hpp"
#include "unit/installer/stub_session.hpp"

namespace tandaru::installer {
namespace {

using nlohmann::json;

// A star marks an administered exclusion, one that was added on purpose; 8105-8106 has none and is
// dynamic. Both 8103 and 8105-8106 lie inside the default range 8100-8109, so the later tests can
// show that the two kinds are treated differently. Headings, blank lines and the footnote must be
// skipped by the parser.
constexpr const char* kListing =
    "\r\nProtocol tcp Port Exclusion Ranges\r\n\r\n"
    "Start Port    End Port\r\n"
    "----------    --------\r\n"
    "      8103        8103     *\r\n"
    "      8105        8106\r\n"
    "     50000       50059     *\r\n"
    "\r\n* - Administered port exclusions.\r\n";

// The range's ten ports must all be TCP ports; anything else is the default.
TEST(PortRange, TenPortsWithinTheTcpRangeElseTheDefault) {
  // The highest usable start is 65526, since 65526 + 9 = 65535. 65527 would end at 65536 and falls
  // back to 8100. Starts such as 2147483640 fit an int, but adding 9 would overflow it, so the
  // limit has to be checked without that sum. The next values do not fit an int at all.
  struct Case {
    const char* value;
    int first;
  } cases[] = {
      {"9100", 9100},
      {"1", 1},
      {"65526", 65526},
      {"65527", 8100},
      {"65535", 8100},
      {"2147483640", 8100},
      {"2147483647", 8100},
      {"2147483648", 8100},
      {"99999999999999999999", 8100},
      {"abc", 8100},
      {"0", 8100},
      {"-5", 8100},
  };
  for (const auto& c : cases) {
    testing::InstallerFixture f;
    test::write_file(f.dir / ".env", std::string("TD_PORT_NGINX=") + c.value + "\n");
    const PortRange r = td_port_range(f.s());
    EXPECT_EQ(r.first, c.first) << c.value;
    EXPECT_EQ(r.last(), c.first + 9) << c.value;
    EXPECT_LE(r.last(), 65535) << c.value;
  }
}

TEST(PortExclusions, ParserReadsRangesAndTheAdministeredMark) {
  std::vector<PortExclusion> want{{8103, 8103, true}, {8105, 8106, false}, {50000, 50059, true}};
  EXPECT_EQ(parse_port_exclusions(kListing), want);
  // None of these lines starts with two plain port numbers: a leading star, a letter within the
  // number, a minus sign, a missing end port.
  EXPECT_TRUE(parse_port_exclusions("* 1 2\n1x 2\n-1 5\n12\n").empty());
}

TEST(PortExclusions, GapsScriptsAndElevation) {
  // First port and count, so this is 8100 to 8109.
  const PortRange range{8100, 10};
  struct Case {
    std::vector<PortExclusion> exclusions;
    // Only administered exclusions close a gap. In the listing 8103 splits the range into
    // 8100-8102 and 8104-8109, while the dynamic 8105-8106 stays inside the second gap.
    std::vector<PortExclusion> gaps;
    // One netsh call per gap, with the count instead of the end port: 8104 to 8109 gives
    // numberofports=6. The winnat service is stopped before and started after them. Empty when
    // there is no gap and therefore nothing to build.
    std::string script;
  } cases[] = {
      {{},
       {{8100, 8109, false}},
       "net stop winnat; netsh int ipv4 add excludedportrange protocol=tcp startport=8100 numberofports=10; net "
       "start winnat"},
      {parse_port_exclusions(kListing),  // a dynamic exclusion still leaves a gap
       {{8100, 8102, false}, {8104, 8109, false}},
       "net stop winnat; netsh int ipv4 add excludedportrange protocol=tcp startport=8100 numberofports=3; netsh int "
       "ipv4 add excludedportrange protocol=tcp startport=8104 numberofports=6; net start winnat"},
      {{{8000, 8200, true}}, {}, ""},
  };
  for (const auto& c : cases) {
    auto gaps = port_gaps(c.exclusions, range);
    EXPECT_EQ(gaps, c.gaps);
    if (!c.script.empty()) {
      EXPECT_EQ(reservation_script(gaps), c.script);
    }
  }
  // The manual variant joins the commands with && in place of semicolons, for the user to paste
  // into a terminal.
  EXPECT_EQ(manual_reservation_command("net stop winnat; netsh x; net start winnat"),
            "net stop winnat && netsh x && net start winnat");
  // Quotes within the command are doubled, because it becomes one single-quoted argument of the
  // outer Start-Process call.
  auto argv = elevated_powershell_args("Add-Content -Value ('a b')");
  ASSERT_TRUE(argv);
  EXPECT_EQ(*argv, (std::vector<std::string>{
                       "-NoProfile", "-Command",
                       "Start-Process -Verb RunAs -Wait -WindowStyle Hidden powershell -ArgumentList "
                       "'-NoProfile','-WindowStyle','Hidden','-Command','Add-Content -Value (''a b'')'"}));
}

// The step on Windows, run here with the platform switched: netsh answers
// from the stub's rules, powershell is only recorded.
TEST(PortReservation, WindowsFlow) {
  const json show = {"int", "ipv4", "show", "excludedportrange", "protocol=tcp"};
  const std::string reserved = "8100 8109 *\n";
  // The same script is expected in each case that elevates, since the listing before the
  // reservation is the same there.
  const std::string script =
      "net stop winnat; netsh int ipv4 add excludedportrange protocol=tcp startport=8100 numberofports=3; netsh int "
      "ipv4 add excludedportrange protocol=tcp startport=8104 numberofports=6; net start winnat";
  struct Case {
    const char* name;
    // The first matching rule answers, so the rule for the third call has to stand before the
    // general one. A powershell call without a rule of its own counts as successful, which is why
    // the second case gets as far as the recheck.
    json rules;
    // False where the listing can't be read: without knowing the gaps the step must not ask for
    // administrator rights.
    bool elevates;
    std::string want_out;
  } cases[] = {
      {"reserved on the recheck",
       // Calls 1 and 2 are the check and the step's own listing; 3 rechecks.
       json::array({{{"program", "netsh"}, {"args_prefix", show}, {"nth", 3}, {"stdout", reserved}},
                    {{"program", "netsh"}, {"args_prefix", show}, {"stdout", kListing}}}),
       true, "Ports 8100-8109 are now reserved for Tandaru.\n"},
      {"still open after the run", json::array({{{"program", "netsh"}, {"args_prefix", show}, {"stdout", kListing}}}),
       true,
       "Could not reserve ports 8100-8109: the reservation did not take effect (ports in the range may be in use "
       "right now)\nContinuing without the reservation - Windows may claim the range after a reboot.\n"
       "Reserve manually later in an ADMIN terminal (with the stack stopped):\n"
       "    net stop winnat && netsh int ipv4 add excludedportrange protocol=tcp startport=8100 numberofports=3 && "
       "netsh int ipv4 add excludedportrange protocol=tcp startport=8104 numberofports=6 && net start winnat\n"},
      {"prompt declined",
       json::array({{{"program", "netsh"}, {"args_prefix", show}, {"stdout", kListing}},
                    {{"program", "powershell"}, {"exit", 1}}}),
       true, "Could not reserve ports 8100-8109: exit status 1\n"},
      {"listing fails", json::array({{{"program", "netsh"}, {"exit", 1}, {"stderr", "The service is not running.\n"}}}),
       false,
       "Could not inspect the Windows port reservations (exit status 1: The service is not running.) - skipping.\n"},
  };
  for (const auto& c : cases) {
    testing::StubSession t(c.rules);
    t.s().seams.platform = Platform::kWindows;
    // The check gives false rather than an error even when netsh fails, so that the step still
    // runs and can tell the user why it skips.
    auto done = td_ports_reserved(t.s());
    ASSERT_TRUE(done);
    EXPECT_FALSE(*done) << c.name;
    // Success in every case, including a declined prompt: the installation continues without the
    // reservation.
    ASSERT_TRUE(reserve_td_ports(t.s())) << c.name;
    EXPECT_NE(t.out.str().find(c.want_out), std::string::npos) << c.name << "\n" << t.out.str();
    std::vector<json> elevated;
    for (const auto& call : t.calls()) {
      if (call["program"] == "powershell") elevated.push_back(call["args"]);
    }
    // Has to stop the case on a mismatch, because elevated[0] is read below.
    ASSERT_EQ(elevated.size(), c.elevates ? 1u : 0u) << c.name;
    if (c.elevates) {
      auto argv = elevated_powershell_args(script);
      ASSERT_TRUE(argv) << c.name;
      // Compares the complete argument list, so the user approves exactly the script built from
      // the two gaps.
      EXPECT_EQ(elevated[0], json(*argv));
      EXPECT_NE(t.out.str().find("Ports 8100-8102, 8104-8109 are not reserved on Windows yet - reserving them stops "
                                 "Hyper-V/WSL from randomly claiming the 8100-8109 range after a reboot.\n"
                                 "An admin (UAC) prompt will appear - please approve it.\n(A separate elevated "
                                 "PowerShell window may flash briefly - elevation requires a new process, which "
                                 "Windows always starts in C:\\Windows\\System32; it runs the reservation and "
                                 "closes itself.)\n"),
                std::string::npos);
    }
  }
  // Fully reserved: the check reports done; a covering exclusion is found.
  testing::StubSession t(json::array({{{"program", "netsh"}, {"stdout", std::string(kListing) + reserved}}}));
  t.s().seams.platform = Platform::kWindows;
  EXPECT_TRUE(*td_ports_reserved(t.s()));
  // Unlike the gaps, this lookup accepts dynamic exclusions too. Port 8105 lies in both 8105-8106
  // and 8100-8109, and the one listed first is returned.
  auto covering = exclusion_covering(t.s(), 8105);
  ASSERT_TRUE(covering);
  EXPECT_EQ(*covering, (PortExclusion{8105, 8106, false}));
}

TEST(PortReservation, NothingToDoOnThisPlatform) {
  // The rule would answer netsh and the call would be recorded, so the empty list of calls below
  // proves that the platform is tested first.
  testing::StubSession t(json::array({{{"program", "netsh"}, {"stdout", kListing}}}));
  ASSERT_EQ(t.s().seams.platform, Platform::kLinux);
  EXPECT_TRUE(*td_ports_reserved(t.s()));
  EXPECT_TRUE(reserve_td_ports(t.s()));
  // Port 8103 is in the listing, yet nothing is found because the listing is not read on Linux.
  EXPECT_FALSE(exclusion_covering(t.s(), 8103));
  EXPECT_TRUE(t.calls().empty());
  EXPECT_EQ(t.out.str(), "");
}

}  // namespace
}  // namespace tandaru::installer
