#pragma once
// The working folder's .env (the stack's configuration, written only here)
// and the release's template .env.example: reading values with fallbacks,
// creating .env from the template, merging new template keys into it,
// rewriting single keys in place, and recording the platform version from the
// newest migration release folder. Every call reads the files afresh.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tandaru::installer {

struct Session;

using EnvValues = std::map<std::string, std::string>;

// Lines are trimmed; empty lines and lines starting with "#" carry nothing;
// a line with "=" gives key (before the first "=") and value, both trimmed,
// taken literally (quotes stay). The last of repeated keys counts.
EnvValues parse_env_content(const std::string& text);

// The value of `key` in `values`, "" when absent.
std::string value_in(const EnvValues& values, const std::string& key);

// The values of .env; a missing file is an error.
Result<EnvValues> read_env_values(const Session& s);
// The values of .env.example; none when it cannot be read.
EnvValues example_env_values(const Session& s);

// The values of .env when it can be examined, else of the latest backup;
// neither gives no values and no error.
struct ExistingEnv {
  std::optional<EnvValues> values;
  std::string path;  // where they came from
};
Result<ExistingEnv> existing_env_values(const Session& s);

// Path of the last ".env.backup-*" of the working folder by name, or "".
std::string latest_env_backup(const Session& s);

// The first non-empty value of `key` in .env, then .env.example, of the
// working folder (unreadable files are skipped); else `fallback`.
std::string env_value(const Session& s, const std::string& key, const std::string& fallback);
// Like env_value, with ${NAME} and $NAME references expanded from the same
// file (up to 10 rounds; a missing name expands to nothing). Expansion stops
// before a round would grow the value past 64 KiB.
std::string env_origin(const Session& s, const std::string& key, const std::string& fallback);
// `text` expanded against `values` as env_origin does.
std::string expand_env_references(std::string text, const EnvValues& values);

// Each key with its .env.example value ("" when absent).
EnvValues local_defaults(const Session& s, const std::vector<std::string>& keys);

// Rewrites every line "KEY=..." of .env whose key is listed, in place, and
// appends the listed keys that had no line, in list order. Other lines stay
// byte for byte; no line feed is added at the end. A value holding a line
// break or NUL is refused; one holding "$", " #" or a leading quote that is
// not the template's own value is written with a warning.
Status update_env_values(Session& s, const std::vector<std::string>& keys, const EnvValues& values);

// Keys that always take the release value: the fixed ones, plus each
// "TD_PORT_" key of `current` whose value belongs, in the template, to a
// different "TD_PORT_" key. Sorted by byte order.
std::vector<std::string> release_value_keys(const EnvValues& current, const EnvValues& example);
// Release-value keys whose .env value differs from the template's.
Result<std::vector<std::string>> stale_release_keys(const Session& s);

// .env rendered from the template: each template key present in `values`
// takes that value; every other line stays as it is. The release-value keys
// are removed from `values` first.
struct RenderedEnv {
  std::string text;
  std::set<std::string> carried;  // keys whose value was carried over
};
Result<RenderedEnv> render_env_from_example(const Session& s, EnvValues& values);

// Template keys absent from .env, in template order.
Result<std::vector<std::string>> missing_env_keys(const Session& s);

// Step "Copy .env.example to .env" (restoring the values of the latest backup).
Status copy_env_file(Session& s);
// Check and run of "Merge new keys from .env.example".
Result<bool> env_example_merged(Session& s);
Status merge_env_example(Session& s);
// Step "Apply features to .env".
Status apply_feature_env(Session& s);

// The newest release folder under migrations/public, or "".
Result<std::string> latest_migration_release(const Session& s);
// True when release name `a` is older than `b` (dot-separated parts compared
// as whole numbers of any length; a part that is no number counts as 0).
bool release_less(std::string_view a, std::string_view b);
// Check and run of "Set TANDARU_VERSION from migrations".
Result<bool> tandaru_version_current(Session& s);
Status set_tandaru_version(Session& s);

}  // namespace tandaru::installer
