#pragma once
// One run per working folder: two runs in one installation would both create
// the databases and each write its own secrets into .env. A run holds the
// folder's lock from the moment its working folder is settled until the
// process ends, however it ends (the Ctrl+C watcher ends the process at once
// and cleans nothing). The lock file lives in the state folder (~/.tandaru),
// named after the folder's resolved path, so a fresh folder stays empty.
#include <string>

#include "base/env.hpp"
#include "base/error.hpp"

namespace tandaru::installer {

struct Session;

// Where the lock of `folder` (made absolute, links resolved) is kept:
// ~/.tandaru/locks/<sha256 of the path>.lock, or the temp folder when the
// home folder is unknown.
Result<std::string> folder_lock_path(const Env& env, const std::string& folder);

// Takes the lock of the working folder for the rest of the run; taking it
// again for the same folder does nothing, and a new folder's lock replaces
// the old one. Held by another run: an error naming the folder and that
// run's process id.
Status take_folder_lock(Session& s);

}  // namespace tandaru::installer
