/*
 * Turns the JSON container listing of docker compose into ServiceState values and judges them.
 * compose_ps runs the listing and passes its text to parse_compose_ps, which splits it into
 * objects and reads each through read_entry. expected_services then joins those states with the
 * service names of the compose configuration. A missing or mistyped member falls back to an empty
 * string or 0, while broken JSON or an entry that is no object fails the whole listing.
 */
#include "installer/stack/service_state.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "base/text.hpp"
#include "installer/core/session.hpp"
#include "installer/stack/external_services.hpp"

namespace tandaru::installer {

namespace {

using nlohmann::json;

std::string string_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Zero stands for both a real 0 and a missing value, so an absent ExitCode reads as success and an
// absent PublishedPort as not published.
int int_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<int>() : 0;
}

Result<ServiceState> read_entry(const json& entry) {
  if (!entry.is_object()) return fail("cannot read the compose container listing: an entry is not an object");
  ServiceState st;
  st.name = string_member(entry, "Service");
  // Name, the container name, is only a fallback: the match in expected_services and the one-shot
  // suffix test work on service names.
  if (st.name.empty()) st.name = string_member(entry, "Name");
  st.state = text::ascii_lower(string_member(entry, "State"));
  st.health = text::ascii_lower(string_member(entry, "Health"));
  st.exit_code = int_member(entry, "ExitCode");
  std::set<std::tuple<int, int, std::string>> seen;  // IPv4 and IPv6 list a port twice
  auto publishers = entry.find("Publishers");
  if (publishers != entry.end() && publishers->is_array()) {
    for (const auto& p : *publishers) {
      if (!p.is_object()) continue;
      PublishedPort port{int_member(p, "PublishedPort"), int_member(p, "TargetPort"), string_member(p, "Protocol")};
      // A port that is exposed but not published has 0 here and is dropped. emplace reports false
      // for a triple already seen, so 8100->80/tcp listed for two addresses is kept once, in the
      // order of its first appearance.
      if (port.published == 0 || !seen.emplace(port.published, port.target, port.protocol).second) continue;
      st.ports.push_back(port);
    }
  }
  return st;
}

}  // namespace

Result<std::vector<ServiceState>> parse_compose_ps(const std::string& text) {
  std::vector<json> entries;
  const std::string trimmed = text::trim_space(text);
  // A leading bracket selects the array form; anything else is read line by line. Empty output
  // takes the second path and gives an empty list, not an error.
  if (!trimmed.empty() && trimmed[0] == '[') {
    json doc = json::parse(trimmed, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return fail("cannot read the compose container listing: not JSON");
    for (auto& e : doc) entries.push_back(std::move(e));
  } else {
    for (const auto& line : text::split_lines(trimmed)) {
      if (text::trim_space(line).empty()) continue;
      json doc = json::parse(line, nullptr, false);
      if (doc.is_discarded()) return fail("cannot read the compose container listing: not JSON");
      entries.push_back(std::move(doc));
    }
  }
  std::vector<ServiceState> states;
  for (const auto& e : entries) {
    auto st = read_entry(e);
    if (!st) return st.error();
    states.push_back(std::move(*st));
  }
  return states;
}

Result<std::vector<ServiceState>> compose_ps(Session& s) {
  auto listed = compose_output(s, {"ps", "--all", "--format", "json"});
  if (!listed.status) return listed.status.error();
  return parse_compose_ps(listed.out);
}

bool one_shot_service(const std::string& name) { return name.ends_with("-init"); }

std::string ports_text(const std::vector<PublishedPort>& ports) {
  std::vector<std::string> parts;
  parts.reserve(ports.size());
  for (const auto& p : ports) {
    parts.push_back(fmt::format("{}->{}/{}", p.published, p.target, p.protocol.empty() ? "tcp" : p.protocol));
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string state_text(const ServiceState& st) {
  if (st.state == "exited" || st.state == "dead") return fmt::format("{} ({})", st.state, st.exit_code);
  return st.state;
}

// For a one-shot service only a non-zero exit or a restart is a problem: "exited" with code 1
// gives "failed: exited (1)", while exit code 0, "running" and "not created" give "". Any other
// service must be running, so its exit with code 0 is reported as "exited (0)".
std::string service_problem(const ServiceState& st) {
  if (one_shot_service(st.name)) {
    if ((st.state == "exited" || st.state == "dead") && st.exit_code != 0) return "failed: " + state_text(st);
    return st.state == "restarting" ? "restarting" : "";
  }
  if (st.state != "running") return state_text(st);
  if (st.health == "unhealthy") return "unhealthy";
  return "";
}

Result<std::vector<ServiceState>> expected_services(Session& s) {
  auto names = compose_output(s, {"config", "--services"});
  if (!names.status) return names.status.error();
  auto listed = compose_ps(s);
  if (!listed) return listed.error();
  std::map<std::string, ServiceState> by_name;
  // emplace keeps the first entry of a name, so when a service has several containers the one
  // listed first stands for it.
  for (auto& st : *listed) by_name.emplace(st.name, std::move(st));
  const auto excluded = excluded_services(s.modes);
  std::vector<ServiceState> expected;
  for (const auto& line : text::split_lines(names.out)) {
    std::string name = text::trim_space(line);
    if (name.empty() || excluded.count(name) != 0) continue;
    auto it = by_name.find(name);
    if (it != by_name.end()) {
      expected.push_back(it->second);
    } else {
      ServiceState missing;
      missing.name = name;
      missing.state = "not created";
      expected.push_back(std::move(missing));
    }
  }
  return expected;
}

}  // namespace tandaru::installer
