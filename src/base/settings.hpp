#pragma once
// Settings of the installation: URLs, hosts and the identity-provider client
// secret. Each key is looked up in this order: the environment variable
// TANDARU_<KEY> (upper case), the user's config file, an installed defaults
// file, the defaults built into the executable.
#include <map>
#include <optional>
#include <string>

#include "base/env.hpp"
#include "base/error.hpp"

namespace tandaru {

class Settings {
 public:
  using Map = std::map<std::string, std::string>;

  Settings() = default;
  Settings(Env env, Map defaults, Map config)
      : m_env(std::move(env)), m_defaults(std::move(defaults)), m_config(std::move(config)) {}

  // The value, or "" when no source has it.
  std::string get(const std::string& key) const;
  std::optional<std::string> lookup(const std::string& key) const;
  // Like get, but an unset key is an error naming the setting.
  Result<std::string> require(const std::string& key) const;

  void set_config(Map config) { m_config = std::move(config); }

 private:
  Env m_env;
  Map m_defaults;
  Map m_config;
};

// Reads the top-level scalar keys of a YAML mapping. Fails when the file
// cannot be read (or is over 1 MiB) or is not a valid YAML mapping (a quoted
// string left open, a key given twice, a lone scalar or list); an empty or
// comment-only file is an empty mapping.
Result<Settings::Map> read_settings_file(const std::string& path);

// The defaults: those built into the executable, with the first readable
// installed defaults file laid over them key by key ($TANDARU_DEFAULTS_FILE,
// else "defaults.yaml" beside the executable, else
// "../share/tandaru/defaults.yaml" relative to it, else
// /etc/tandaru/defaults.yaml). No installed file means the built-in ones.
Settings::Map load_default_settings(const Env& env);

// Folder of the running executable, links resolved.
std::string executable_dir();

}  // namespace tandaru
