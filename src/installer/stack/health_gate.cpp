/*
 * Polls the compose service list and sorts each listing into failed and pending services until
 * nothing is pending, something has failed or the time limit is reached. wait_healthy drives the
 * loop and owns the restart counts, which judge_services updates on each look; the verdict itself
 * is built afresh every time. Only when the wait ends in failure does not_ready fetch logs, for
 * just the services the verdict names.
 */
#include "installer/stack/health_gate.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "installer/core/session.hpp"
#include "installer/core/steps.hpp"
#include "installer/stack/external_services.hpp"

namespace tandaru::installer {

namespace {

namespace ansi = term::ansi;

// Zero is accepted and makes the gate look exactly once. A negative or unparsable setting falls
// back to the default.
std::chrono::seconds health_wait(const Session& s) {
  std::int64_t secs = 0;
  if (auto v = s.ctx.settings.lookup("health_wait_seconds"); v && text::parse_int(*v, &secs) && secs >= 0) {
    return std::chrono::seconds(secs);
  }
  return kDefaultHealthWait;
}

// The failure: the services named, then the end of each one's log.
Error not_ready(Session& s, const std::string& headline, const std::vector<std::string>& services) {
  // The status of the log call is not consulted: if no log text comes back, the service is listed
  // with "(no output)" and the headline still reaches the caller.
  std::string text = headline + " - the installation is not ready";
  for (const auto& name : services) {
    auto logs = compose_output(s, {"logs", "--no-color", "--tail", std::to_string(kFailedServiceLogLines), name});
    std::string tail = text::trim_space(logs.out);
    text += fmt::format("\nLast {} log lines of {}:\n{}", kFailedServiceLogLines, name,
                        tail.empty() ? "(no output)" : tail);
  }
  return Error(text);
}

}  // namespace

// The counts in `restarts` are never reset, so the sightings need not be consecutive: restarting,
// running, restarting, restarting fails on the fourth look. The caller must pass the same map on
// every poll.
GateVerdict judge_services(const std::vector<ServiceState>& listed, const std::set<std::string>& excluded,
                           std::map<std::string, int>& restarts) {
  GateVerdict v;
  auto fail_one = [&v](const ServiceState& st, const std::string& why) {
    v.failed.push_back(st.name + " (" + why + ")");
    v.failed_services.push_back(st.name);
  };
  auto wait_one = [&v](const ServiceState& st, const std::string& why) {
    v.pending.push_back(st.name + " (" + why + ")");
    v.pending_services.push_back(st.name);
  };
  for (const auto& st : listed) {
    if (excluded.count(st.name) != 0) continue;
    if (st.state == "restarting") {
      if (++restarts[st.name] >= kRestartPolls) {
        fail_one(st, "keeps restarting");
      } else {
        wait_one(st, "restarting");
      }
      continue;
    }
    // A one-shot service is meant to end, so exit code 0 passes. While it still runs it is neither
    // failed nor pending and does not hold up the gate.
    if (one_shot_service(st.name)) {
      if ((st.state == "exited" || st.state == "dead") && st.exit_code != 0) fail_one(st, state_text(st));
      continue;
    }
    // Any other service has to stay up, so even an exit with code 0 is a failure. A running one
    // that reports no health state passes.
    if (st.state == "exited" || st.state == "dead") {
      fail_one(st, state_text(st));
    } else if (st.state != "running") {
      wait_one(st, st.state);
    } else if (st.health == "unhealthy") {
      fail_one(st, "unhealthy");
    } else if (st.health == "starting") {
      wait_one(st, "starting");
    }
  }
  return v;
}

Status wait_healthy(Session& s) {
  const auto limit = health_wait(s);
  const auto started = s.seams.now();
  const auto excluded = excluded_services(s.modes);
  const bool live = s.term.color();  // standard output is a terminal
  std::map<std::string, int> restarts;
  s.term.infof("Waiting until the services are healthy (up to {})...\n", fmt_duration(limit));
  auto clear_live = [&] {
    if (live) s.term.write("\r\033[2K");
  };
  for (;;) {
    auto listed = compose_ps(s);
    if (!listed) {
      clear_live();
      return listed.error();
    }
    GateVerdict v = judge_services(*listed, excluded, restarts);
    const auto waited = s.seams.now() - started;
    // Failures are judged before the limit, and so is an empty pending list: services found up on
    // the last look pass even if the limit has gone by.
    if (!v.failed.empty()) {
      clear_live();
      return not_ready(s, fmt::format("not ready: {}", fmt::join(v.failed, ", ")), v.failed_services);
    }
    if (v.pending.empty()) {
      clear_live();
      size_t checked = 0;
      for (const auto& st : *listed) checked += excluded.count(st.name) == 0 ? 1 : 0;
      s.term.successf("All {} started services are up (waited {}).\n", checked, fmt_duration(waited));
      return {};
    }
    // Checked after a look, so at least one listing is judged, and the real wait can exceed the
    // limit by a poll interval plus the time of the listing.
    if (waited >= limit) {
      clear_live();
      return not_ready(s, fmt::format("still not ready after {}: {}", fmt_duration(limit), fmt::join(v.pending, ", ")),
                       v.pending_services);
    }
    if (live) {
      s.term.write(fmt::format("\r\033[2KWaiting for {} ({})", fmt::join(v.pending, ", "), fmt_duration(waited)));
    }
    s.seams.sleep(s.seams.health_poll);
  }
}

}  // namespace tandaru::installer
