#pragma once
// The profile store: named connection profiles in ~/.tandaru/profiles.json.
// Every operation reads the file afresh and, when it changes something,
// rewrites it whole (atomically) under an exclusive lock. Exactly one profile is active when the list
// is not empty; a hand-edited file may break that, and then the first profile
// marked active counts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"

namespace tandaru::profile {

struct Profile {
  std::string name;
  std::string url;      // platform API base URL
  std::string sso_url;  // identity-provider base URL
  std::string realm;
  std::string client_id;
  bool active = false;

  bool operator==(const Profile&) const = default;
};

// A profile name doubles as the base name of its token file, so it must be a
// plain file name: not empty or blank, at most kMaxProfileNameBytes (so the
// token file and its temporary sibling fit a file name), not "." or "..", no
// '/' or '\\', no control characters. Fails with a text explaining why the
// name is refused.
inline constexpr size_t kMaxProfileNameBytes = 128;
Status validate_profile_name(const std::string& name);

// `url` must be an absolute http:// or https:// URL with a host; `label`
// ("URL", "SSO URL") names the value in the error.
Status validate_profile_url(std::string_view label, const std::string& url);

// The state folder: <home>/.tandaru. nullopt when the home folder is unknown.
std::optional<std::string> state_dir(const Env& env);

// profiles.json bytes for a list: two-space indentation, keys in field
// order, no trailing line feed; an empty list is the literal null.
std::string encode_profiles(const std::vector<Profile>& profiles);
// Parses profiles.json content; null, an empty array and empty content read
// as an empty list. Errors are "failed to parse profiles: <reason>".
Result<std::vector<Profile>> decode_profiles(const std::string& text);

class ProfileManager {
 public:
  // `config_dir` is the state folder; it is created (0755) when missing, a
  // failure showing up later as a read or write error.
  explicit ProfileManager(std::string config_dir);

  const std::string& config_dir() const { return m_config_dir; }
  const std::string& profiles_file() const { return m_profiles_file; }

  Result<std::vector<Profile>> load_profiles() const;
  Status save_profiles(const std::vector<Profile>& profiles) const;
  Status add_profile(const std::string& name, const std::string& url, const std::string& sso_url,
                     const std::string& realm, const std::string& client_id) const;
  Status remove_profile(const std::string& name) const;
  Result<Profile> get_profile(const std::string& name) const;
  Result<Profile> get_active_profile() const;
  Status set_active_profile(const std::string& name) const;
  // Empty arguments leave their field unchanged; name and active flag never
  // change here.
  Status update_profile(const std::string& name, const std::string& url, const std::string& sso_url,
                        const std::string& realm, const std::string& client_id) const;

 private:
  // Every read-modify-write of the file holds this lock (profiles.json.lock
  // beside it), so commands run side by side never lose each other's changes.
  Result<fs::FileLock> lock_store() const;

  std::string m_config_dir;
  std::string m_profiles_file;
};

// Names of the stored profiles in file order (empty on any error); used for
// shell completion.
std::vector<std::string> profile_names(const Env& env);

}  // namespace tandaru::profile
