#pragma once
// Connection and location settings of the migrate commands. Each setting is
// the first non-empty of: the command-line flag, the environment variable,
// the --env-path file's entry, the default.
#include <functional>
#include <string>

#include "base/env.hpp"
#include "base/error.hpp"
#include "migrate/runner.hpp"

namespace tandaru::migrate {

// The value of a command-line flag by name ("host", "env-path", ...); "" when
// not given.
using FlagLookup = std::function<std::string(const std::string&)>;

Result<Runner> resolve_migrate_config(const FlagLookup& flag, const Env& env);

}  // namespace tandaru::migrate
