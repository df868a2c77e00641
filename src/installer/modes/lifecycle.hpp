#pragma once
// The lifecycle of an existing installation in one word each: its state, start,
// stop, logs and removal. Each works on the installation in the working
// folder (refused when there is none) with the compose project the install
// uses, asks nothing (only the removal of volumes asks for the project name)
// and starts the interrupt watcher first like every mode.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "installer/stack/service_state.hpp"

namespace tandaru::installer {

struct Session;

// Lines shown after the logs of a failing service, and by --logs.
inline constexpr int kLogTailLines = 100;

// --status: one line per service (state, health, published ports) and the
// platform's URLs, or with --output json one document. Fails when a service
// that should run does not, naming it.
Status show_status(Session& s);
// --start: `docker compose up -d`, the excluded (external) services left out.
Status start_stack(Session& s);
// --stop: `docker compose stop`; containers and volumes are kept.
Status stop_stack(Session& s);
// --logs: the last lines of every service or of --service; --follow streams.
Status show_logs(Session& s);
// --uninstall: `docker compose down --remove-orphans`, with --volumes also
// the volumes after the typed project name (or --yes).
Status uninstall(Session& s);

// The platform's URLs from .env, by label, in display order.
std::vector<std::pair<std::string, std::string>> platform_urls(Session& s);

}  // namespace tandaru::installer
