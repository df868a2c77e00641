#pragma once
// The maintenance modes of an existing installation: each reads the .env
// already in the working folder, runs a short numbered list of steps with the
// step runner and reports the elapsed time. Only what the steps name changes.
#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "installer/core/steps.hpp"
#include "installer/workdir/env_file.hpp"

namespace tandaru::installer {

struct Session;

// The values of the working folder's .env, with the mode flags set from them.
// Without a .env there is no installation to maintain: an error naming the
// absolute folder.
Result<EnvValues> existing_installation_env(Session& s);

// The common start of every mode: the interrupt watcher, the working
// folder's lock, the time the mode started, and the installation's .env values.
struct ModeStart {
  std::chrono::steady_clock::time_point started;
  EnvValues env;
};
// `logged`: the run keeps a log in the folder's logs/ (the maintenance modes).
Result<ModeStart> start_mode(Session& s, bool logged = true);

// Prints "<title>: N steps." and runs `steps` numbered 1 to N; the first
// failing step ends the run with its error.
Status run_mode_steps(Session& s, const std::string& title, const std::vector<Step>& steps);

// --update-db: refresh the SQL files, reload the public schema, record the
// new version (and recreate tenant when it changed).
Status run_update_db(Session& s);
// --update-image: pull newer images and recreate the containers.
Status run_update_image(Session& s);
// --update-keycloak: re-run the Keycloak setup; the containers are recreated
// only when a realm value in .env changed.
Status run_update_keycloak(Session& s);

}  // namespace tandaru::installer
