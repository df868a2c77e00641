#pragma once
// Settings of the installation: URLs, hosts and the identity-provider client
// secret. Each key is looked up in this order: the environment variable
// TANDARU_<KEY> (upper case), the user's config file, an installed defaults
// file, the defaults built into the executable.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/env.hpp"
#include "base/error.hpp"

namespace tandaru {

class Settings {
 public:
  using Map = std::map<std::string, std::string>;
  using DefaultsLoader = std::function<Map()>;

  Settings() = default;
  Settings(Env env, Map defaults, Map config);
  // The defaults layer comes from `load_defaults`, run once, on the first
  // lookup that neither the environment nor the config file answers: a
  // command that reads no setting (--version, help) parses no defaults file.
  // Copies share the layer.
  Settings(Env env, DefaultsLoader load_defaults);

  // The value, or "" when no source has it.
  std::string get(const std::string& key) const;
  std::optional<std::string> lookup(const std::string& key) const;
  // Like get, but an unset key is an error naming the setting.
  Result<std::string> require(const std::string& key) const;

  void set_config(Map config) { m_config = std::move(config); }

 private:
  struct Defaults {
    std::once_flag once;
    DefaultsLoader load;
    Map values;
  };
  const Map& defaults() const;

  Env m_env;
  std::shared_ptr<Defaults> m_defaults;
  Map m_config;
};

// Reads the top-level keys of a YAML mapping whose values are scalars (null
// values and nested lists or mappings are left out). Fails when the file
// cannot be read (or is over 1 MiB) or is not a valid YAML mapping (a quoted
// string left open, a key given twice, an unknown alias, a lone scalar or
// list); an empty or comment-only file is an empty mapping.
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
