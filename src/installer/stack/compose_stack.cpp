/*
 * Drives the compose project through the docker command line and reads its answers. The project
 * name tells a stack started elsewhere under our name, and a port held by our own containers, from
 * other cases. Port checking is a chain: compose's resolved configuration gives the ports, docker
 * ps gives the holder of each, and only a port without a holder is tried by listening on it.
 * Pulling and starting act on the whole project unless a feature is external; then the services
 * are named one by one.
 */
#include "installer/stack/compose_stack.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json_fields.hpp"
#include "base/net.hpp"
#include "base/term.hpp"
#include "base/text.hpp"
#include "installer/core/session.hpp"
#include "installer/machine/port_reservation.hpp"
#include "installer/stack/external_services.hpp"
#include "installer/workdir/release_contract.hpp"

namespace tandaru::installer {

namespace {

using nlohmann::json;

// Resolves . and .. by text alone, then drops a trailing separator, so "/srv/app/" and
// "/srv/x/../app" both become "/srv/app". The dir_name test keeps the separator of a root, which
// is its own parent.
std::string clean_path(const std::filesystem::path& path) {
  std::string clean = fs::from_path(path.lexically_normal());
  if (clean.size() > 1 && fs::is_separator(clean.back()) && fs::dir_name(clean) != clean) clean.pop_back();
  return text::ascii_lower(clean);
}

// The forms under which compose may list `path`, lower-cased: as written,
// cleaned, and with its symbolic links resolved as far as it exists (a
// folder reached through a link is listed by its real path or by the link,
// depending on the $PWD compose was given).
std::array<std::string, 2> path_forms(const std::string& path) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(fs::to_path(path), ec);
  // When resolving fails, the cleaned path fills both places, so the comparison still works on the
  // written form.
  return {clean_path(fs::to_path(path)), ec ? clean_path(fs::to_path(path)) : clean_path(resolved)};
}

bool same_file_path(const std::array<std::string, 2>& a, const std::array<std::string, 2>& b) {
  for (const auto& x : a) {
    for (const auto& y : b) {
      if (x == y) return true;
    }
  }
  return false;
}

Result<std::string> read_compose_file(const Session& s) {
  return fs::read_file(fs::join(s.workdir(), release::kComposeFile));
}

std::string compose_file_path(const std::string& abs_workdir) { return fs::join(abs_workdir, release::kComposeFile); }

}  // namespace

// Reads the name from the file's text without running compose. Only an unindented name: counts and
// the first one ends the search, so name: "shop" gives shop. A value that is blank or only quotes
// gives an empty string, not the folder name.
Result<std::string> compose_project_name(const Session& s) {
  auto text = read_compose_file(s);
  if (!text) return text.error();
  for (const auto& line : text::split_lines(*text)) {
    if (line.rfind("name:", 0) != 0) continue;
    std::string name = text::trim_space(std::string_view(line).substr(5));
    size_t first = name.find_first_not_of("\"'");
    if (first == std::string::npos) return std::string();
    size_t last = name.find_last_not_of("\"'");
    return name.substr(first, last - first + 1);
  }
  auto abs = fs::absolute(s.workdir());
  if (!abs) return abs.error();
  return text::ascii_lower(fs::from_path(fs::to_path(*abs).filename()));
}

Result<std::vector<ComposeProject>> parse_compose_projects(const std::string& json_text) {
  // With exceptions turned off, bad JSON gives a discarded value, which the next test turns into
  // an error.
  json doc = json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    return fail("cannot read the compose project listing: not a JSON array");
  }
  std::vector<ComposeProject> projects;
  for (const auto& entry : doc) {
    if (!entry.is_object()) return fail("cannot read the compose project listing: an entry is not an object");
    ComposeProject p;
    for (auto [key, field] : {std::pair{"Name", &p.name}, {"Status", &p.status}, {"ConfigFiles", &p.config_files}}) {
      Status st = json_fields::read_string(entry, key, *field);
      if (!st) return st.error().context("cannot read the compose project listing");
    }
    projects.push_back(std::move(p));
  }
  return projects;
}

bool is_own_project(const std::string& config_files, const std::string& own_compose) {
  const auto own = path_forms(own_compose);
  const auto override_file = path_forms(fs::join(fs::dir_name(own_compose), release::kComposeOverride));
  size_t start = 0;
  // The last path sets start to size + 1, which ends the loop. An empty string goes round once, is
  // skipped as a blank path, and gives false.
  while (start <= config_files.size()) {
    size_t end = config_files.find(',', start);
    if (end == std::string::npos) end = config_files.size();
    std::string path = text::trim_space(std::string_view(config_files).substr(start, end - start));
    start = end + 1;
    if (path.empty()) continue;
    const auto listed = path_forms(path);
    if (same_file_path(listed, own) || same_file_path(listed, override_file)) return true;
  }
  return false;
}

// A conflict needs both the same project name and config files that include neither our compose
// file nor its override. The name alone would also pick up our own stack, which stop_old_stack
// would then take down. With --all, stopped projects are listed too.
Result<std::vector<ComposeProject>> old_stack_conflicts(Session& s) {
  auto name = compose_project_name(s);
  if (!name) return name.error();
  auto abs = fs::absolute(s.workdir());
  if (!abs) return abs.error();
  auto listed = compose_output(s, {"ls", "--all", "--format", "json"});
  if (!listed.status) return listed.status.error();
  auto projects = parse_compose_projects(listed.out);
  if (!projects) return projects.error();
  std::vector<ComposeProject> conflicts;
  for (auto& p : *projects) {
    if (p.name == *name && !is_own_project(p.config_files, compose_file_path(*abs))) conflicts.push_back(p);
  }
  return conflicts;
}

Result<bool> old_stack_gone(Session& s) {
  auto conflicts = old_stack_conflicts(s);
  if (!conflicts) return conflicts.error();
  return conflicts->empty();
}

// Looks the conflicts up again instead of relying on an earlier check. The first down that fails
// ends the loop and leaves later conflicts as they are; with no conflicts it succeeds without
// running down.
Status stop_old_stack(Session& s) {
  auto conflicts = old_stack_conflicts(s);
  if (!conflicts) return conflicts.error();
  for (const auto& p : *conflicts) {
    s.term.infof("Stopping old stack {} (config: {})...\n", p.name, p.config_files);
    Status st = run_cmd(s, "", docker::kProgram, {"compose", "-p", p.name, "down", "--remove-orphans"});
    if (!st) return st;
  }
  return {};
}

Result<std::vector<std::string>> published_ports(const std::string& config_json,
                                                 const std::set<std::string>& excluded) {
  // The document holds every .env value: neither it nor the parser's
  // message (which quotes the text it stopped at) goes into the error.
  json doc = json::parse(config_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return fail("cannot read the output of docker compose config --format json: not a JSON object");
  }
  // The set drops repeats, such as one port published for both TCP and UDP, and gives text order:
  // 10000 comes before 8080.
  std::set<std::string> ports;
  auto services = doc.find("services");
  if (services != doc.end() && services->is_object()) {
    for (const auto& [service, def] : services->items()) {
      if (excluded.count(service) != 0 || !def.is_object()) continue;
      auto list = def.find("ports");
      if (list == def.end() || !list->is_array()) continue;
      for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        auto published = entry.find("published");
        if (published == entry.end()) continue;
        std::string port;
        // The port may be given as text or as a number; both end up as text, so 8080 and "8080"
        // count as one port.
        if (published->is_string()) {
          port = published->get<std::string>();
        } else if (published->is_number_integer()) {
          port = std::to_string(published->get<long long>());
        }
        if (!port.empty()) ports.insert(port);
      }
    }
  }
  return std::vector<std::string>(ports.begin(), ports.end());
}

Result<std::vector<std::string>> compose_published_ports(Session& s) {
  auto config = compose_output(s, {"config", "--format", "json"});
  if (!config.status) return config.status.error();
  // Excluded services are not started, so their ports must not count as conflicts.
  return published_ports(config.out, excluded_services(s.modes));
}

// If the first line is web, a tab and shop, the container is web and the project is shop; later
// lines are ignored. Without a tab the whole line is the container and the project stays empty.
// Empty output leaves both empty, which check_ports reads as no container holding the port.
PortHolder parse_port_holder(const std::string& ps_output) {
  std::string first = text::trim_space(ps_output);
  first = text::trim_space(first.substr(0, first.find('\n')));
  PortHolder holder;
  size_t tab = first.find('\t');
  holder.container = first.substr(0, tab);
  if (tab != std::string::npos) holder.project = first.substr(tab + 1);
  return holder;
}

Result<PortHolder> docker_port_holder(Session& s, const std::string& port) {
  auto listed = docker::run_captured(
      s.runner(), s.workdir(), docker::kProgram,
      {"ps", "--filter", "publish=" + port, "--format", "{{.Names}}\t{{.Label \"com.docker.compose.project\"}}"});
  if (!listed.status) return listed.status.error();
  return parse_port_holder(listed.out);
}

bool port_free(const std::string& port) {
  std::int64_t n = 0;
  // The range test must come before the cast: 65537 would wrap to port 1 in 16 bits.
  if (!text::parse_int(port, &n) || n < 1 || n > 65535) return false;
  const auto p = static_cast<uint16_t>(n);
  return net::can_listen_any(net::IpFamily::kV4, p) && net::can_listen_any(net::IpFamily::kV6, p);
}

std::string port_blocked_message(Session& s, const std::string& port) {
  std::int64_t n = 0;
  if (text::parse_int(port, &n) && n >= 1 && n <= 65535) {
    auto exclusion = exclusion_covering(s, static_cast<int>(n));
    // A reservation marked as administered falls through to the general message. The suggested
    // command reserves the whole range from td_port_range, not just the blocked port.
    if (exclusion && !exclusion->administered) {
      const PortRange td = td_port_range(s);
      return fmt::format(
          "port {} is blocked by a Windows dynamic port reservation (winnat {}-{}, no process is using it) - run "
          "again and approve the admin prompt at the Reserve ports step, or reserve manually in an ADMIN terminal:\n"
          "    net stop winnat && netsh int ipv4 add excludedportrange protocol=tcp startport={} numberofports={} && "
          "net start winnat",
          port, exclusion->start, exclusion->end, td.first, td.count);
    }
  }
  return fmt::format("port {} is used by another process on this machine (not a Docker container)", port);
}

// Asks Docker about a port before trying to listen on it, because a port published by our own
// running stack looks taken and yet is no conflict: start_all recreates those containers.
// Conflicts are collected so that the user sees them all in one message, while a failed query ends
// the check at once.
Status check_ports(Session& s) {
  auto project = compose_project_name(s);
  if (!project) return project.error();
  auto ports = compose_published_ports(s);
  if (!ports) return ports.error();
  std::vector<std::string> problems;
  for (const auto& port : *ports) {
    auto holder = docker_port_holder(s, port);
    if (!holder) return holder.error();
    if (!holder->project.empty()) {
      if (holder->project == *project) continue;
      problems.push_back(
          fmt::format("port {} is held by container {} (compose project {}) - stop it: docker compose "
                      "-p {} down",
                      port, holder->container, holder->project, holder->project));
    } else if (!holder->container.empty()) {
      problems.push_back(fmt::format("port {} is held by container {} - stop it: docker stop {}", port,
                                     holder->container, holder->container));
    } else if (!port_free(port)) {
      problems.push_back(port_blocked_message(s, port));
    }
  }
  if (!problems.empty()) {
    return fail(
        fmt::format("port conflicts:\n  - {}\nFree the ports above, then run again", fmt::join(problems, "\n  - ")));
  }
  s.term.successf("All ports free: {}\n", fmt::join(*ports, ", "));
  return {};
}

Status build_tools_image(Session& s) { return run_cmd(s, s.workdir(), docker::kProgram, {"compose", "build"}); }

Status pull_image(Session& s) {
  std::vector<std::string> args{"compose", "pull"};
  // Names are passed only when something has to be left out; a plain pull covers the whole
  // project.
  if (!excluded_services(s.modes).empty()) {
    auto services = compose_services_without_minio(s);
    if (!services) return services.error();
    args.insert(args.end(), services->begin(), services->end());
  }
  return run_cmd(s, s.workdir(), docker::kProgram, args);
}

// With nothing external, a single up covers the whole project. Otherwise the wanted services are
// started by name and the excluded ones are then stopped, since their containers may still be up
// from an earlier run.
Status start_all(Session& s) {
  const std::set<std::string> excluded = excluded_services(s.modes);
  if (excluded.empty()) {
    return run_cmd(s, s.workdir(), docker::kProgram, {"compose", "up", "-d", "--force-recreate", "--remove-orphans"});
  }
  auto services = compose_services_without_minio(s);
  if (!services) return services.error();
  // Without --no-deps compose would also start the services that the named ones depend on,
  // excluded ones among them.
  std::vector<std::string> up{"compose", "up", "-d", "--force-recreate", "--no-deps"};
  up.insert(up.end(), services->begin(), services->end());
  Status st = run_cmd(s, s.workdir(), docker::kProgram, up);
  if (!st) return st;
  std::vector<std::string> stop{"compose", "stop"};
  stop.insert(stop.end(), excluded.begin(), excluded.end());
  return run_cmd(s, s.workdir(), docker::kProgram, stop);
}

// A line scan, not a YAML parser: an unindented line opens or closes the section, and inside it a
// line with two spaces and a final colon is a name. So "  web:" gives web, while "    ports:" is
// skipped as deeper.
Result<std::set<std::string>> compose_service_names(const Session& s) {
  auto text = read_compose_file(s);
  if (!text) return text.error();
  std::set<std::string> names;
  bool in_services = false;
  for (auto line : text::split_lines(*text)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string trimmed = text::trim_space(line);
    // Dropping blank lines and comments first means that an unindented comment does not end the
    // section, and that line[0] and line[2] below stay in range.
    if (trimmed.empty() || trimmed[0] == '#') continue;
    if (line[0] != ' ') {
      in_services = line.rfind("services:", 0) == 0;
      continue;
    }
    if (in_services && line.rfind("  ", 0) == 0 && line[2] != ' ' && trimmed.back() == ':') {
      trimmed.pop_back();
      names.insert(trimmed);
    }
  }
  return names;
}

}  // namespace tandaru::installer
