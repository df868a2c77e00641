#pragma once
// The state of the stack's containers as `docker compose ps --all --format
// json` reports them (a JSON array, or one object per line in newer compose
// releases; only the members named below are read), and what the lifecycle
// modes and the health gate make of it.
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tandaru::installer {

struct Session;

struct PublishedPort {
  int published = 0;
  int target = 0;
  std::string protocol;
};

// One container of the project: members Service (else Name), State, Health,
// ExitCode and Publishers (PublishedPort, TargetPort, Protocol).
struct ServiceState {
  std::string name;
  std::string state;   // running, exited, restarting, created, paused, dead; "not created" when absent
  std::string health;  // healthy, unhealthy, starting; empty without a health check
  int exit_code = 0;
  std::vector<PublishedPort> ports;  // published ones only, each once
};

Result<std::vector<ServiceState>> parse_compose_ps(const std::string& text);
// `docker compose ps --all --format json` in the working folder, parsed.
Result<std::vector<ServiceState>> compose_ps(Session& s);

// A service that runs once and ends (the storage's bucket setup,
// "minio-init"): done when it exited with status 0, never expected to run.
bool one_shot_service(const std::string& name);

// "8100->80/tcp, 8443->443/tcp"
std::string ports_text(const std::vector<PublishedPort>& ports);
// "running", "exited (1)", "not created"
std::string state_text(const ServiceState& st);

// Why a service that should run is not fine, or "" when it is: not running
// (stopped, restarting, not created), unhealthy, or a one-shot service that
// failed. A service still starting its health check counts as fine.
std::string service_problem(const ServiceState& st);

// The services the installation runs, in the order of `docker compose config
// --services`, without the excluded (external) ones, each with its state;
// a service without a container is "not created".
Result<std::vector<ServiceState>> expected_services(Session& s);

}  // namespace tandaru::installer
