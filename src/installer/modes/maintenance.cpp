/*
 * Refreshes parts of an existing installation: the database schema, the images or the Keycloak
 * setup. Each update mode begins with start_mode, which locks the folder and returns the .env
 * values as they were before the run. It then passes a fixed list of steps to run_mode_steps,
 * which stops at the first failure. The database and Keycloak modes afterwards compare old values
 * with new ones to decide whether containers must be recreated.
 */
#include "installer/modes/maintenance.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fs.hpp"
#include "installer/core/session.hpp"
#include "installer/stack/features.hpp"
#include "installer/stack/keycloak.hpp"
#include "installer/workdir/code_download.hpp"
#include "installer/workdir/release_contract.hpp"

namespace tandaru::installer {

namespace {

using std::chrono::seconds;

// The release-code refresh of the maintenance modes: never the compose file
// or the nginx configuration.
Status refresh_code_files(Session& s) { return update_files(s, false); }

}  // namespace

// Besides returning the values, this sets the session's mode flags, which later choices such as
// local or external Keycloak rely on. A missing .env is reported before any attempt to read it.
Result<EnvValues> existing_installation_env(Session& s) {
  const std::string path = fs::join(s.workdir(), release::kEnvFile);
  if (!fs::exists(path)) {
    auto abs = fs::absolute(s.workdir());
    return Error(fmt::format(
        "no existing installation found in {} (.env missing) - run a full build first, or point --dir at the "
        "download folder",
        abs ? *abs : s.workdir()));
  }
  auto values = read_env_values(s);
  if (!values) return values.error();
  set_modes_from_env(s, *values);
  return values;
}

// The order matters: the interrupt watcher is active before anything else, the folder is locked
// before .env is read so the values belong to this run, and open_install_log is reached only once
// an installation has been found.
Result<ModeStart> start_mode(Session& s, bool logged) {
  watch_interrupt(s);
  if (logged) start_install_log(s);
  if (Status st = lock_working_folder(s); !st) return st.error();
  ModeStart m;
  // Taken after the lock, so the reported duration leaves out the time needed to get it.
  m.started = s.seams.now();
  auto env = existing_installation_env(s);
  if (!env) return env.error();
  m.env = std::move(*env);
  open_install_log(s);
  return m;
}

// The count comes from the list itself, so three steps titled "Update images" print "Update
// images: 3 steps." and are numbered 1 to 3. Steps after a failed one do not run.
Status run_mode_steps(Session& s, const std::string& title, const std::vector<Step>& steps) {
  s.term.infof("{}: {} steps.\n", title, steps.size());
  const int total = static_cast<int>(steps.size());
  for (int i = 0; i < total; ++i) {
    if (Status st = run_step(s, i + 1, total, steps[static_cast<size_t>(i)]); !st) return st;
  }
  return {};
}

Status run_update_db(Session& s) {
  auto mode = start_mode(s);
  if (!mode) return mode.error();
  // Docker is checked here, not as a step: the step list stays as it is.
  if (Status st = s.ops.check_tools(s); !st) return st;
  // Hands the .env values to the session before the steps run, as these steps work on the session
  // and not on the returned ModeStart.
  if (Status st = apply_existing_details(s, mode->env); !st) return st;
  // Kept from the values read at the start, because the version step may rewrite the key in .env.
  const std::string version_before = value_in(mode->env, "TANDARU_VERSION");

  const StepOps& o = s.ops;
  // The download comes first, so that the schema and the version are both taken from the refreshed
  // files. The version is recorded only after the schema has loaded.
  const std::vector<Step> steps{
      make_step(s, "Download SQL updates (migrations, config/*.sql, scripts, .env.example)", seconds(30), nullptr,
                refresh_code_files),
      make_step(s, "Generate & load public schema", seconds(60), nullptr, o.load_public_sql),
      make_step(s, "Set TANDARU_VERSION from migrations", seconds(0), o.tandaru_version_current, o.set_tandaru_version),
  };
  if (Status st = run_mode_steps(s, "Update public schema", steps); !st) return st;

  // .env is read again because mode->env still holds the old values. If the version went from 1.0
  // to 1.1, for example, compose brings up tenant again with the new value; if it is the same,
  // tenant is left alone.
  if (auto after = read_env_values(s)) {
    const std::string version = value_in(*after, "TANDARU_VERSION");
    if (version != version_before) {
      s.term.infof("{} changed to {} - recreating tenant so it reports the new version.\n", "TANDARU_VERSION", version);
      if (Status st = run_cmd(s, s.workdir(), docker::kProgram, {"compose", "up", "-d", release::kTenant}); !st)
        return st;
    }
  }
  s.term.successf("Public schema updated in {}.\n", fmt_duration(s.seams.now() - mode->started));
  return {};
}

Status run_update_image(Session& s) {
  auto mode = start_mode(s);
  if (!mode) return mode.error();

  const StepOps& o = s.ops;
  // The registry login has to precede the pull, and the containers are recreated last so that they
  // start from the pulled images. Docker is covered by the first step, so there is no separate
  // check before the list.
  const std::vector<Step> steps{
      make_step(s, "Check prerequisites (docker, harbor login)", seconds(15), o.prereqs_done, o.setup_prereqs),
      make_step(s, "Pull Image", seconds(600), nullptr, o.pull_image),
      make_step(s, "Recreate containers", seconds(120), nullptr, o.start_all),
  };
  if (Status st = run_mode_steps(s, "Update images", steps); !st) return st;
  s.term.successf("Images updated in {}.\n", fmt_duration(s.seams.now() - mode->started));
  return {};
}

Status run_update_keycloak(Session& s) {
  auto mode = start_mode(s);
  if (!mode) return mode.error();
  // Docker is checked here, not as a step: the step list stays as it is.
  if (Status st = s.ops.check_tools(s); !st) return st;
  if (Status st = apply_existing_details(s, mode->env); !st) return st;

  Options& opt = s.options;
  // One missing value, user or password, is enough to get here. A local Keycloak never leads to
  // these questions.
  if (s.modes.keycloak_external && (opt.keycloak_admin_user.empty() || opt.keycloak_admin_password.empty())) {
    // Asked for this run only: they stay out of .env.
    s.term.infof(
        "External Keycloak ({}) - admin credentials are missing from .env, setup-keycloak.sh needs them to log in.\n",
        opt.keycloak_url);
    if (Status st = s.term.fill_with_default(opt.keycloak_admin_user, "Keycloak admin username", "admin"); !st) {
      return st;
    }
    if (Status st = s.term.fill_secret(opt.keycloak_admin_password, "Keycloak admin password"); !st) return st;
  }

  // A snapshot in the order of realm_keys(), since the comparison after the steps matches entries
  // by index.
  std::vector<std::string> before;
  for (const auto& key : realm_keys()) before.push_back(value_in(mode->env, key));

  // The tools container is always included, while Keycloak is started only when it is local.
  // Without --force-recreate, compose leaves containers alone that already run with the current
  // configuration.
  std::vector<std::string> services;
  if (!s.modes.keycloak_external) services.emplace_back(release::kKeycloak);
  services.emplace_back(release::kTools);
  std::vector<std::string> up{"compose", "up", "-d"};
  up.insert(up.end(), services.begin(), services.end());
  const RunOp start = [up](Session& session) { return run_cmd(session, session.workdir(), docker::kProgram, up); };

  const StepOps& o = s.ops;
  // The scripts are refreshed before the setup uses them, the containers must be up before it
  // runs, and .env is updated last from its results.
  const std::vector<Step> steps{
      make_step(s, "Download script updates (scripts/, migrations/, config/*.sql, .env.example)", seconds(30), nullptr,
                refresh_code_files),
      make_step(s, fmt::format("Start {}", fmt::join(services, ", ")), seconds(30), nullptr, start),
      make_step(s, "Setup Keycloak", seconds(120), nullptr, o.setup_keycloak),
      make_step(s, "Update .env", seconds(0), nullptr, o.update_env_keycloak),
  };
  if (Status st = run_mode_steps(s, "Update Keycloak", steps); !st) return st;

  std::vector<std::string> changed;
  // The new values come from the session's keycloak_details, not from a second reading of .env.
  // One differing key is enough to recreate the containers, and the message lists all that
  // changed.
  for (size_t i = 0; i < realm_keys().size(); ++i) {
    const std::string& key = realm_keys()[i];
    if (value_in(s.keycloak_details, key) != before[i]) changed.push_back(key);
  }
  if (!changed.empty()) {
    s.term.infof("Changed in .env: {} - recreating the containers so they pick them up.\n", fmt::join(changed, ", "));
    if (Status st = o.start_all(s); !st) return st;
  } else {
    s.term.infof("Realm values in .env are unchanged - the running containers are left as they are.\n");
  }
  // An empty password means there is no new owner to announce. The message comes after the
  // containers are dealt with, so a failure there returns before it is printed.
  if (!s.platform_owner->password().empty()) {
    s.platform_owner->show([&s](const std::string& email, const std::string& password) {
      s.term.warnf("New platform owner {} created, password: {} (shown once)\n", email, password);
    });
  }
  s.term.successf("Keycloak updated in {}.\n", fmt_duration(s.seams.now() - mode->started));
  return {};
}

}  // namespace tandaru::installer
