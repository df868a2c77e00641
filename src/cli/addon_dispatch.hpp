#pragma once
// The addon command's dispatcher: tells a profile name from a sub-command,
// prints help, binds the session and runs init, list or publish (push).
#include <memory>
#include <string>
#include <vector>

#include "addon/addon_manager.hpp"
#include "base/app_context.hpp"
#include "base/error.hpp"

namespace tandaru::cli {

// The profile a sub-command runs for, as bound by the session keeper.
struct BoundProfile {
  bool present = false;  // false: no profile named and none active
  std::string name;
  std::string url;
  bool logged_in = false;  // the session is valid or renewable
};

// Profiles and sessions, as the dispatcher sees them.
class AddonBackend {
 public:
  virtual ~AddonBackend() = default;
  // Stored profile names in file order; empty when the store cannot be read.
  virtual std::vector<std::string> profile_names() = 0;
  // Binds the named profile, or the active one for an empty name. Fails for
  // a named profile that is not stored (the error names it).
  virtual Result<BoundProfile> bind(const std::string& name) = 0;
  // The bound session, after a successful bind.
  virtual addon::AuthSession* session() = 0;
};

// The help text for a sub-command name; any other name gives the general help.
std::string addon_help(const std::string& name, const Settings& settings);

// Runs `tandaru addon <words...>` and returns the exit status.
int run_addon_command(AppContext& ctx, AddonBackend& backend, const std::vector<std::string>& words,
                      const addon::HttpSend& send = http::perform);

// The listing printed after a successful list.
std::string format_addon_list(const addon::AddonList& list);

}  // namespace tandaru::cli
