#pragma once
// The compose project as a whole: its name, a stack of the same name left
// running from another folder, the host ports it publishes and who holds
// them, and building, pulling and starting its images without the services
// whose feature is external.
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tandaru::installer {

struct Session;

// One entry of `docker compose ls --all --format json`.
struct ComposeProject {
  std::string name;
  std::string status;
  std::string config_files;  // compose file paths, comma separated
};

// The top-level "name:" of docker-compose.yml (quotes removed); without one,
// the last element of the absolute working folder, lower-cased.
Result<std::string> compose_project_name(const Session& s);

// The listing parsed; an error when it is not a JSON array of projects.
Result<std::vector<ComposeProject>> parse_compose_projects(const std::string& json_text);
// Whether one of the comma-separated `config_files` is `own_compose` or the
// override file beside it: paths cleaned and letter case ignored, each also
// compared with its symbolic links resolved (compose lists a folder reached
// through a link by its real path or by the link, depending on the $PWD it
// was given).
bool is_own_project(const std::string& config_files, const std::string& own_compose);

// Projects with our name that were started from another compose file.
Result<std::vector<ComposeProject>> old_stack_conflicts(Session& s);
Result<bool> old_stack_gone(Session& s);
// `docker compose -p <name> down --remove-orphans` for every conflict, run
// from the installer's own current folder; volumes are kept.
Status stop_old_stack(Session& s);

// The host ports published by the services that run, sorted as text.
// Parsed from `docker compose config --format json`, whose output holds the
// .env secrets: it is never printed nor quoted in an error.
Result<std::vector<std::string>> published_ports(const std::string& config_json, const std::set<std::string>& excluded);
Result<std::vector<std::string>> compose_published_ports(Session& s);

struct PortHolder {
  std::string container;  // empty: no running container publishes the port
  std::string project;    // compose project label, empty for a plain container
};
// Parses the first line of the `docker ps` listing below.
PortHolder parse_port_holder(const std::string& ps_output);
// `docker ps --filter publish=<port> --format {{.Names}}<TAB>{{.Label ...}}`.
Result<PortHolder> docker_port_holder(Session& s, const std::string& port);

// Whether this machine can listen on the TCP port on all interfaces, IPv4
// and IPv6. Anything that is not a port number is not free.
bool port_free(const std::string& port);

Status check_ports(Session& s);
// Why a port that no container publishes cannot be listened on: a dynamic
// Windows reservation covering it, else another process.
std::string port_blocked_message(Session& s, const std::string& port);

Status build_tools_image(Session& s);
Status pull_image(Session& s);
Status start_all(Session& s);

// Service names indented by exactly two spaces in the top-level "services:"
// section of docker-compose.yml.
Result<std::set<std::string>> compose_service_names(const Session& s);

}  // namespace tandaru::installer
