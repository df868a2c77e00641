/*
 * Keeps the profile list as one JSON array on disk and turns each change into a load, an edit in
 * memory and a full rewrite. The changing methods take the store lock before they load and hold it
 * until the save has returned, so the list they edit is the one they replace. The lookups read
 * without the lock. The format lives in the encode and decode pair, and the validators look at
 * strings alone, without touching the disk. Failures come back as Result or Status values with a
 * text meant for the user.
 */
#include "profile/profile_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json_fields.hpp"

namespace tandaru::profile {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr mode_t kStateDirMode = 0755;
// Passed for the lock file as well as for profiles.json.
constexpr mode_t kProfilesFileMode = 0644;

Error not_found(const std::string& name) { return Error(fmt::format("profile '{}' not found", name)); }

}  // namespace

// Checks run in order and the first that fails gives the text. The length counts bytes, not
// characters: 50 characters of three UTF-8 bytes each make 150 bytes and are refused.
Status validate_profile_name(const std::string& name) {
  if (name.empty()) return fail("profile name cannot be empty");
  if (name.find_first_not_of(" \t") == std::string::npos) {
    return fail(fmt::format("invalid profile name '{}': the name is blank", name));
  }
  if (name.size() > kMaxProfileNameBytes) {
    return fail(fmt::format("invalid profile name: longer than {} bytes", kMaxProfileNameBytes));
  }
  if (name == "." || name == "..") {
    return fail(fmt::format("invalid profile name '{}': \".\" and \"..\" are not allowed", name));
  }
  // The loop variable is unsigned so that UTF-8 bytes from 0x80 up pass; as negative signed values
  // they would fall below 0x20 and be refused as control characters.
  for (unsigned char c : name) {
    if (c == '/' || c == '\\') {
      return fail(fmt::format("invalid profile name '{}': path separators are not allowed", name));
    }
    if (c < 0x20 || c == 0x7f) return fail("invalid profile name: control characters are not allowed");
  }
  return {};
}

Status validate_profile_url(std::string_view label, const std::string& url) {
  std::string lower = url.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t host = lower.starts_with("https://") ? 8 : lower.starts_with("http://") ? 7 : 0;
  bool clean = std::none_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
  // The size test must come before url[host], which would otherwise look past the text after a
  // bare scheme.
  if (host == 0 || host >= url.size() || url[host] == '/' || !clean) {
    return fail(fmt::format("Invalid {} '{}': use an absolute http:// or https:// URL", label, url));
  }
  return {};
}

std::optional<std::string> state_dir(const Env& env) {
  auto home = env.home_dir();
  if (!home || home->empty()) return std::nullopt;
  return fs::join(*home, ".tandaru");
}

std::string encode_profiles(const std::vector<Profile>& profiles) {
  if (profiles.empty()) return "null";
  // The ordered type keeps insertion order; plain json would sort the keys by name.
  ordered_json arr = ordered_json::array();
  for (const auto& p : profiles) {
    ordered_json obj;
    obj["name"] = p.name;
    obj["url"] = p.url;
    obj["sso_url"] = p.sso_url;
    obj["realm"] = p.realm;
    obj["client_id"] = p.client_id;
    obj["active"] = p.active;
    arr.push_back(std::move(obj));
  }
  // Invalid UTF-8 is written as the replacement character; with the default handler dump() would
  // throw instead.
  return arr.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// One bad entry fails the whole list, so a changing method stops before it can overwrite a file it
// did not fully understand.
Result<std::vector<Profile>> decode_profiles(const std::string& text) {
  std::vector<Profile> profiles;
  // Blank content has to return here, because json::parse throws on input without a value.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return profiles;
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return fail(fmt::format("failed to parse profiles: {}", e.what()));
  }
  if (doc.is_null()) return profiles;
  if (!doc.is_array()) return fail("failed to parse profiles: the content is not a JSON array");
  for (const auto& item : doc) {
    Profile p;
    // A null entry still takes its place in the list, as a profile with empty fields that is not
    // active.
    if (!item.is_null()) {
      if (!item.is_object()) return fail("failed to parse profiles: an entry is not a JSON object");
      for (auto [key, field] : {std::pair{"name", &p.name}, std::pair{"url", &p.url}, std::pair{"sso_url", &p.sso_url},
                                std::pair{"realm", &p.realm}, std::pair{"client_id", &p.client_id}}) {
        if (auto st = json_fields::read_string(item, key, *field); !st) {
          return fail("failed to parse profiles: " + st.error().message());
        }
      }
      if (auto it = item.find("active"); it != item.end() && !it->is_null()) {
        // Checking the type first keeps get<bool>() from throwing, which nothing here would catch.
        if (!it->is_boolean()) return fail("failed to parse profiles: member \"active\" is not a boolean");
        p.active = it->get<bool>();
      }
    }
    profiles.push_back(std::move(p));
  }
  return profiles;
}

// The file path is built from the member, not the parameter, which has been moved from by then;
// this relies on m_config_dir being declared before m_profiles_file.
ProfileManager::ProfileManager(std::string config_dir)
    : m_config_dir(std::move(config_dir)), m_profiles_file(fs::join(m_config_dir, "profiles.json")) {
  (void)fs::make_dirs(m_config_dir, kStateDirMode);
}

// Callers keep the returned lock in a local variable until save_profiles() is done; letting go
// earlier would let another command write in between.
Result<fs::FileLock> ProfileManager::lock_store() const {
  auto lock = fs::FileLock::acquire(m_profiles_file + ".lock", kProfilesFileMode);
  if (!lock) return fail(fmt::format("failed to lock profiles file: {}", lock.error().message()));
  return lock;
}

Result<std::vector<Profile>> ProfileManager::load_profiles() const {
  // No file yet means no profiles, not an error.
  if (!fs::exists(m_profiles_file)) return std::vector<Profile>{};
  auto text = fs::read_file(m_profiles_file);
  if (!text) return fail(fmt::format("failed to read profiles file: {}", text.error().message()));
  return decode_profiles(*text);
}

// Takes no lock itself: a caller that loaded the list first must already hold it.
Status ProfileManager::save_profiles(const std::vector<Profile>& profiles) const {
  if (auto st = fs::write_atomic(m_profiles_file, encode_profiles(profiles), kProfilesFileMode); !st) {
    return fail(fmt::format("failed to write profiles file: {}", st.error().message()));
  }
  return {};
}

Status ProfileManager::add_profile(const std::string& name, const std::string& url, const std::string& sso_url,
                                   const std::string& realm, const std::string& client_id) const {
  if (auto st = validate_profile_name(name); !st) return st;
  auto lock = lock_store();
  if (!lock) return lock.error();
  auto profiles = load_profiles();
  if (!profiles) return profiles.error();
  for (const auto& p : *profiles) {
    if (p.name == name) return fail(fmt::format("profile '{}' already exists", name));
  }
  // empty() is read before the push, so the first profile stored becomes active and later ones do
  // not.
  profiles->push_back(Profile{name, url, sso_url, realm, client_id, profiles->empty()});
  return save_profiles(*profiles);
}

Status ProfileManager::remove_profile(const std::string& name) const {
  auto lock = lock_store();
  if (!lock) return lock.error();
  auto profiles = load_profiles();
  if (!profiles) return profiles.error();
  std::vector<Profile> remaining;
  bool found = false;
  bool was_active = false;
  for (auto& p : *profiles) {
    if (p.name == name) {
      found = true;
      // Entries sharing the name are all dropped, and one active flag among them is enough to
      // count.
      was_active = was_active || p.active;
    } else {
      remaining.push_back(std::move(p));
    }
  }
  if (!found) return not_found(name);
  // Hands the flag to the first one left: removing active "a" from a, b, c makes "b" active.
  if (was_active && !remaining.empty()) remaining.front().active = true;
  return save_profiles(remaining);
}

Result<Profile> ProfileManager::get_profile(const std::string& name) const {
  auto profiles = load_profiles();
  if (!profiles) return profiles.error();
  for (const auto& p : *profiles) {
    if (p.name == name) return p;
  }
  return not_found(name);
}

Result<Profile> ProfileManager::get_active_profile() const {
  auto profiles = load_profiles();
  if (!profiles) return profiles.error();
  for (const auto& p : *profiles) {
    if (p.active) return p;
  }
  return fail("no active profile found");
}

Status ProfileManager::set_active_profile(const std::string& name) const {
  auto lock = lock_store();
  if (!lock) return lock.error();
  auto profiles = load_profiles();
  if (!profiles) return profiles.error();
  bool found = false;
  for (auto& p : *profiles) {
    // Sets one flag and clears the others in the same pass, which also mends a file with several
    // active entries.
    p.active = p.name == name;
    found = found || p.active;
  }
  // The flags in memory are already cleared here, so an unknown name must return before the save.
  if (!found) return not_found(name);
  return save_profiles(*profiles);
}

Status ProfileManager::update_profile(const std::string& name, const std::string& url, const std::string& sso_url,
                                      const std::string& realm, const std::string& client_id) const {
  auto lock = lock_store();
  if (!lock) return lock.error();
  auto profiles = load_profiles();
  if (!profiles) return profiles.error();
  for (auto& p : *profiles) {
    if (p.name != name) continue;
    if (!url.empty()) p.url = url;
    if (!sso_url.empty()) p.sso_url = sso_url;
    if (!realm.empty()) p.realm = realm;
    if (!client_id.empty()) p.client_id = client_id;
    // Stops at the first match; the file is rewritten even when all arguments were empty.
    return save_profiles(*profiles);
  }
  return not_found(name);
}

std::vector<std::string> profile_names(const Env& env) {
  std::vector<std::string> names;
  auto dir = state_dir(env);
  if (!dir) return names;
  // Building the manager also tries to create the state folder.
  auto profiles = ProfileManager(*dir).load_profiles();
  if (!profiles) return names;
  for (const auto& p : *profiles) names.push_back(p.name);
  return names;
}

}  // namespace tandaru::profile
