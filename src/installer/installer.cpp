#include "installer/installer.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "installer/core/interrupt.hpp"
#include "installer/modes/full_install.hpp"

namespace tandaru::installer {

std::vector<std::string> maintenance_options_set(const Options& o) {
  std::vector<std::string> names;
  if (o.update_db) names.emplace_back("--update-db");
  if (o.update_domain) names.emplace_back("--update-domain");
  if (o.update_image) names.emplace_back("--update-image");
  if (o.update_keycloak) names.emplace_back("--update-keycloak");
  return names;
}

namespace {

// A maintenance mode: the interrupt watcher first, then the mode itself.
Status run_mode(Session& s, const RunOp& mode) {
  watch_interrupt(s);
  return mode(s);
}

}  // namespace

int execute(Session& s, bool dir_given) {
  s.dir_given = dir_given;
  auto maintenance = maintenance_options_set(s.options);
  if (maintenance.size() >= 2) {
    s.term.print_error(fmt::format("{} cannot be combined - run them one at a time", fmt::join(maintenance, " and ")));
    return 1;
  }
  Status result;
  if (s.options.update_db) {
    result = run_mode(s, s.ops.update_db);
  } else if (s.options.update_domain) {
    result = run_mode(s, s.ops.update_domain);
  } else if (s.options.update_image) {
    result = run_mode(s, s.ops.update_image);
  } else if (s.options.update_keycloak) {
    result = run_mode(s, s.ops.update_keycloak);
  } else {
    result = run_build_tandaru(s);
  }
  if (result) return 0;
  if (result.error().is(kStoppedByUser) || interrupt_received()) {
    say_goodbye(s);
    return 0;
  }
  s.term.print_error(result.error());
  return 1;
}

}  // namespace tandaru::installer
