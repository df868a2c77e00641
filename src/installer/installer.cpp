#include "installer/installer.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "installer/core/interrupt.hpp"
#include "installer/modes/full_install.hpp"
#include "installer/workdir/working_folder.hpp"

namespace tandaru::installer {

namespace {

// After a failure's text: where the whole story of the run is.
void point_to_log(Session& s) {
  if (s.log && s.log->is_open()) s.term.write(fmt::format("The log of this run: {}\n", s.log->path()));
}

}  // namespace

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
  // A maintenance option selects its mode whatever else is set; without one
  // the lifecycle options are exclusive in the same way.
  const auto lifecycle = maintenance.empty() ? lifecycle_options_set(s.options) : std::vector<std::string>{};
  if (lifecycle.size() >= 2) {
    s.term.print_error(fmt::format("{} cannot be combined - run them one at a time", fmt::join(lifecycle, " and ")));
    return 1;
  }
  s.term.set_assume_yes(s.options.yes);
  // "--dir=~/x" reaches here unexpanded by the shell (and on Windows always).
  auto dir = expand_home(s.options.dir, s.ctx.env, path_style(s));
  if (!dir) {
    s.term.print_error(dir.error());
    return 1;
  }
  s.options.dir = *dir;
  if (Status st = lifecycle.empty() ? check_env_option_values(s.options) : Status{}; !st) {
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
  } else if (s.options.status) {
    result = s.ops.show_status(s);
  } else if (s.options.start) {
    result = s.ops.start_stack(s);
  } else if (s.options.stop) {
    result = s.ops.stop_stack(s);
  } else if (s.options.logs) {
    result = s.ops.show_logs(s);
  } else if (s.options.uninstall) {
    result = s.ops.uninstall(s);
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
    // Input that is not a terminal ran out at a question: a script or CI
    // job that forgot an answer, which must not pass for success.
    if (!interrupt_received() && s.term.input_ended_at()) {
      s.term.print_error(fmt::format("input ended at: {}", *s.term.input_ended_at()));
      point_to_log(s);
      return 1;
    }
    say_goodbye(s);
    return 0;
  }
  // The mode has printed its outcome already (a status that is not all well).
  if (result.error().is(kReported)) return 1;
  s.term.print_error(result.error());
  point_to_log(s);
  return 1;
}

}  // namespace tandaru::installer
