/*
 * Reports on, starts, stops and removes an installed stack through docker compose, run in the
 * working folder. Reading modes enter through open_installation, while those that change the stack
 * go through open_for_change, which also takes the folder lock. Both set the mode flags from .env,
 * and the later choice of services and URLs depends on those flags. Errors are passed up as a
 * Status, and success messages are printed only after the compose command has succeeded.
 */
#include "installer/modes/lifecycle.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/docker.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "installer/core/session.hpp"
#include "installer/modes/maintenance.hpp"
#include "installer/stack/compose_stack.hpp"
#include "installer/stack/external_services.hpp"
#include "installer/workdir/env_file.hpp"

namespace tandaru::installer {

namespace {

using ordered_json = nlohmann::ordered_json;

// The installation's .env (with the mode flags set from it) and docker.
Status open_installation(Session& s) {
  // The values themselves are not used here; the call matters for its check that .env exists and
  // for setting the mode flags.
  auto env = existing_installation_env(s);
  if (!env) return env.error();
  return s.ops.check_tools(s);
}

// The same, for the modes that change the stack: no other run in the folder.
Result<ModeStart> open_for_change(Session& s) {
  // The lock comes before the docker check, and false means that no install log is started for
  // these short modes.
  auto mode = start_mode(s, false);
  if (!mode) return mode.error();
  if (Status st = s.ops.check_tools(s); !st) return st.error();
  return mode;
}

// Falls back to the folder as it was given when no absolute path can be formed, since this text is
// only for messages.
std::string folder_shown(const Session& s) {
  auto abs = fs::absolute(s.workdir());
  return abs ? *abs : s.workdir();
}

ordered_json service_json(const ServiceState& st) {
  // Created as an array explicitly, because a default json value is null and a service without
  // ports would then show null instead of [].
  ordered_json ports = ordered_json::array();
  for (const auto& p : st.ports) {
    ports.push_back({{"published", p.published}, {"target", p.target}, {"protocol", p.protocol}});
  }
  ordered_json doc{{"name", st.name}, {"state", st.state}};
  // Health and problem are always present, with null for nothing to report, whereas exit_code
  // appears only for an exited or dead service.
  doc["health"] = st.health.empty() ? ordered_json(nullptr) : ordered_json(st.health);
  doc["ports"] = std::move(ports);
  if (st.state == "exited" || st.state == "dead") doc["exit_code"] = st.exit_code;
  const std::string problem = service_problem(st);
  doc["problem"] = problem.empty() ? ordered_json(nullptr) : ordered_json(problem);
  return doc;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> platform_urls(Session& s) {
  const ModeFlags& m = s.modes;
  const std::string port = env_value(s, "TD_PORT_NGINX", "8100");
  const std::string app = env_origin(s, "APP_ORIGIN", "http://localhost:" + port);
  std::vector<std::pair<std::string, std::string>> urls{{"App", app}, {"BE", app + "/api/v1"}};
  urls.emplace_back(
      "Keycloak", env_origin(s, "VITE_KEYCLOAK_URL", env_origin(s, "SSO_ORIGIN", "http://localhost:" + port + "/sso")));
  if (!m.storage_external) urls.emplace_back("Minio", env_origin(s, "MINIO_ORIGIN", "http://minio.localhost:" + port));
  if (!m.smtp_external) urls.emplace_back("Mailpit", app + "/mailpit");
  return urls;
}

Status show_status(Session& s) {
  watch_interrupt(s);
  const std::string& format = s.options.output;
  // Checked before the folder or docker is touched, so a mistyped format fails at once. Empty
  // means text.
  if (!format.empty() && format != "text" && format != "json") {
    return fail(fmt::format("invalid output format {} for --status (use json)", text::quote(format)));
  }
  if (Status st = open_installation(s); !st) return st;
  auto services = expected_services(s);
  if (!services) return services.error();
  const auto urls = platform_urls(s);

  // Collected once for both output forms, so the table and the JSON document agree on whether the
  // stack is in order.
  std::vector<std::string> problems;
  for (const auto& st : *services) {
    const std::string problem = service_problem(st);
    if (!problem.empty()) problems.push_back(st.name + " (" + problem + ")");
  }

  if (format == "json") {
    ordered_json doc;
    doc["services"] = ordered_json::array();
    for (const auto& st : *services) doc["services"].push_back(service_json(st));
    ordered_json url_doc = ordered_json::object();
    // Labels become lower-case keys, so BE is found under "be".
    for (const auto& [label, url] : urls) url_doc[text::ascii_lower(label)] = url;
    doc["urls"] = std::move(url_doc);
    doc["ok"] = problems.empty();
    // The replace handler puts a substitute character in place of invalid UTF-8, where the default
    // handler would throw.
    s.term.write(doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n");
    // The document already names the problems, so the error carries only the kReported marker
    // while the mode still fails.
    return problems.empty() ? Status{} : Status(Error(kReported));
  }

  // The starting widths are the lengths of the headings SERVICE and STATE; a longer entry such as
  // minio-init widens its column to 10.
  size_t name_width = 7;
  size_t state_width = 5;
  for (const auto& st : *services) {
    name_width = std::max(name_width, st.name.size());
    state_width = std::max(state_width, state_text(st).size());
  }
  std::string table =
      text::pad_right("SERVICE", name_width) + "  " + text::pad_right("STATE", state_width) + "  HEALTH     PORTS\n";
  // The health cell is 9 wide, enough for "unhealthy", and its two blanks bring it to the 11
  // characters that the heading HEALTH takes up with its padding.
  for (const auto& st : *services) {
    std::string line = text::pad_right(st.name, name_width) + "  " + text::pad_right(state_text(st), state_width) +
                       "  " + text::pad_right(st.health.empty() ? "-" : st.health, 9) + "  " + ports_text(st.ports);
    line.erase(line.find_last_not_of(' ') + 1);
    table += line + "\n";
  }
  s.term.write(table + "\n");
  for (const auto& [label, url] : urls) s.term.write(text::pad_right(label, 15) + " : " + url + "\n");
  s.term.write("\n");
  // Comes after the table and URLs, so the full state is visible even when the mode fails.
  if (!problems.empty()) {
    return fail(fmt::format("not running as it should: {}", fmt::join(problems, ", ")));
  }
  s.term.successf("All {} services are running.\n", services->size());
  return {};
}

Status start_stack(Session& s) {
  auto mode = open_for_change(s);
  if (!mode) return mode.error();
  std::vector<std::string> up{"compose", "up", "-d"};
  // With external services the wanted ones must be named, and --no-deps keeps compose from
  // starting the others as their dependencies. With nothing excluded, a plain up starts the stack.
  if (!excluded_services(s.modes).empty()) {
    auto services = compose_services_without_minio(s);
    if (!services) return services.error();
    up.emplace_back("--no-deps");
    up.insert(up.end(), services->begin(), services->end());
  }
  if (Status st = run_cmd(s, s.workdir(), docker::kProgram, up); !st) return st;
  s.term.successf("Stack started in {} - check it with --status.\n", fmt_duration(s.seams.now() - mode->started));
  return {};
}

// Uses stop rather than down, so the containers still exist for a later --start.
Status stop_stack(Session& s) {
  auto mode = open_for_change(s);
  if (!mode) return mode.error();
  if (Status st = run_cmd(s, s.workdir(), docker::kProgram, {"compose", "stop"}); !st) return st;
  s.term.successf("Stack stopped in {} - containers and volumes are kept; start it again with --start.\n",
                  fmt_duration(s.seams.now() - mode->started));
  return {};
}

Status show_logs(Session& s) {
  watch_interrupt(s);
  // No lock is taken, so logs can be read while another run is working in the folder.
  if (Status st = open_installation(s); !st) return st;
  std::vector<std::string> args{"compose", "logs", "--tail", std::to_string(kLogTailLines)};
  if (s.options.follow) args.emplace_back("--follow");
  // The name is compared with compose's own service list first, so a typing error is answered with
  // the valid names. Trimming drops blank lines and stray line-end characters from that list.
  if (!s.options.service.empty()) {
    auto names = compose_output(s, {"config", "--services"});
    if (!names.status) return names.status;
    std::vector<std::string> known;
    for (const auto& line : text::split_lines(names.out)) {
      std::string name = text::trim_space(line);
      if (!name.empty()) known.push_back(name);
    }
    if (std::find(known.begin(), known.end(), s.options.service) == known.end()) {
      return fail(fmt::format("no service {} in this installation (services: {})", text::quote(s.options.service),
                              fmt::join(known, ", ")));
    }
    args.push_back(s.options.service);
  }
  return run_cmd(s, s.workdir(), docker::kProgram, args);
}

Status uninstall(Session& s) {
  auto mode = open_for_change(s);
  if (!mode) return mode.error();
  auto project = compose_project_name(s);
  if (!project) return project.error();
  const bool volumes = s.options.volumes;
  // The warning is printed even with --yes, which replaces only the typed confirmation. Without
  // --volumes nothing is asked, as the data stays.
  if (volumes) {
    s.term.warnf("--volumes also removes the volumes of {}: the databases and stored files are lost.\n", *project);
    if (s.options.yes) {
      s.term.write("Confirmed by --yes.\n");
    } else {
      auto typed = s.term.prompt_input(fmt::format("Type the project name ({}) to confirm", *project));
      if (!typed) return typed.error();
      // The match must be exact, so an empty answer or different capitals end the run before
      // compose down.
      if (*typed != *project) return fail(fmt::format("the typed name is not {} - nothing was removed", *project));
    }
  }
  std::vector<std::string> down{"compose", "down", "--remove-orphans"};
  if (volumes) down.emplace_back("--volumes");
  if (Status st = run_cmd(s, s.workdir(), docker::kProgram, down); !st) return st;
  if (volumes) {
    s.term.successf("Removed the containers, networks and volumes of {}.\n", *project);
    s.term.infof("Kept: the files in {} (.env with its secrets, the code, the certificates).\n", folder_shown(s));
  } else {
    s.term.successf("Removed the containers and networks of {}.\n", *project);
    s.term.infof(
        "Kept: the volumes (databases, stored files) - remove them with --uninstall --volumes; and the files in {} "
        "(.env with its secrets, the code, the certificates).\n",
        folder_shown(s));
  }
  s.term.infof(
      "The hosts-file entries and the local certificate authority stay; delete the folder to remove the files.\n");
  return {};
}

}  // namespace tandaru::installer
