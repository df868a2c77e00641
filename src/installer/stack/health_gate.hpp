#pragma once
// After the whole stack has been started, the install waits until it is
// really up: every started service with a health check healthy, none
// restarting or exited. A service that turns unhealthy, exits or keeps
// restarting, or is still not ready when the wait ends, fails the step with
// its name and the end of its log, so that a broken installation is never
// reported as ready.
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "installer/stack/service_state.hpp"

namespace tandaru::installer {

struct Session;

// How long the gate waits at most: the setting "health_wait_seconds"
// (TANDARU_HEALTH_WAIT_SECONDS), else 5 minutes.
inline constexpr std::chrono::seconds kDefaultHealthWait{300};
// Log lines shown for each service that is not ready.
inline constexpr int kFailedServiceLogLines = 20;
// A container seen restarting in this many polls keeps crashing.
inline constexpr int kRestartPolls = 3;

struct GateVerdict {
  std::vector<std::string> failed;   // "keycloak (unhealthy)": ends the wait at once
  std::vector<std::string> pending;  // "tenant (starting)": still being waited for
  std::vector<std::string> failed_services;
  std::vector<std::string> pending_services;
};

// One look at the listed containers; `restarts` counts, per service, the
// polls that saw it restarting and is updated. Excluded services are left out.
GateVerdict judge_services(const std::vector<ServiceState>& listed, const std::set<std::string>& excluded,
                           std::map<std::string, int>& restarts);

// Polls `docker compose ps --all --format json` until the verdict is clear.
Status wait_healthy(Session& s);

}  // namespace tandaru::installer
