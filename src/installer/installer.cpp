#include "installer/installer.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "installer/core/interrupt.hpp"
#include "installer/modes/full_install.hpp"
#include "installer/workdir/working_folder.hpp"

namespace tandaru::installer {

std::vector<std::string> maintenance_options_set(const Options& o) {
  std::vector<std::string> names;
  if (o.update_db) names.emplace_back("--update-db");
  if (o.update_domain) names.emplace_back("--update-domain");
  if (o.update_image) names.emplace_back("--update-image");
  if (o.update_keycloak) names.emplace_back("--update-keycloak");
  return names;
}

int execute(Session& s, bool dir_given) {
  s.dir_given = dir_given;
  auto maintenance = maintenance_options_set(s.options);
  if (maintenance.size() >= 2) {
    s.term.print_error(fmt::format("{} cannot be combined - run them one at a time", fmt::join(maintenance, " and ")));
    return 1;
  }
  // "--dir=~/x" reaches here unexpanded by the shell (and on Windows always).
  auto dir = expand_home(s.options.dir, s.ctx.env, path_style(s));
  if (!dir) {
    s.term.print_error(dir.error());
    return 1;
  }
  s.options.dir = *dir;
  if (Status st = check_env_option_values(s.options); !st) {
    s.term.print_error(st.error());
    return 1;
  }
  // Each mode starts the interrupt watcher before anything else.
  Status result;
  if (s.options.update_db) {
    result = s.ops.update_db(s);
  } else if (s.options.update_domain) {
    result = s.ops.update_domain(s);
  } else if (s.options.update_image) {
    result = s.ops.update_image(s);
  } else if (s.options.update_keycloak) {
    result = s.ops.update_keycloak(s);
  } else {
    result = run_build_tandaru(s);
  }
  // SIGTERM or SIGHUP: the watcher ends the process by the signal.
  await_ending_signal();
  // A new platform owner's password that nothing has shown: now or never,
  // before the goodbye line or the error.
  s.platform_owner->print_if_unshown();
  if (result) return 0;
  if (result.error().is(kStoppedByUser) || interrupt_received()) {
    say_goodbye(s);
    return 0;
  }
  s.term.print_error(result.error());
  return 1;
}

}  // namespace tandaru::installer
