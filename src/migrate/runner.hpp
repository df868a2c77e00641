#pragma once
// Release-aware SQL migrations for one PostgreSQL database.
//
// Layout under the root folder: <root>/<schema>/<release>/<name>.up.sql and
// <name>.down.sql, where a release folder is named by a dotted version
// (1.0, 2026.05.4). Applied migrations are recorded per (schema, name) in
// migrate.migrations together with the release they came from; each file
// runs in its own transaction with its bookkeeping row. `up` and `rollback`
// hold the session advisory lock kLockKey for the whole run.
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tandaru::migrate {

inline constexpr std::int64_t kLockKey = 8640271;

struct Migration {
  std::string schema;
  std::string release;
  std::string name;
  std::string up_file;
  std::string down_file;  // where the undo script belongs, whether or not it exists
};

// One migration on disk and whether it is recorded as applied.
struct MigrationState {
  Migration migration;
  bool applied = false;
};

// What `status` reports: every migration on disk in apply order.
struct StatusReport {
  std::vector<MigrationState> migrations;
  int applied = 0;
  int pending = 0;
};

struct Runner {
  std::string host;
  std::string user;
  std::string password;
  std::string db_name;
  std::int64_t port = 5432;
  std::vector<std::string> schemas;  // apply order
  // True when the user named the schemas (flag, SCHEMAS, the settings
  // file), false for the built-in list.
  bool schemas_named = false;
  std::string root;

  // Applies every migration on disk that is not recorded, in apply order.
  Status up(std::ostream& out) const;
  // Prints applied and pending migrations; takes no lock.
  Status status(std::ostream& out) const;
  // The state `status` prints, without printing it.
  Result<StatusReport> status_report() const;
  // The text `status` prints for a report.
  std::string format_status(const StatusReport& report) const;
  // Undoes the highest recorded release across all schemas, in reverse order.
  Status rollback(std::ostream& out) const;

  // Every up file in apply order: schema order, then release order, then
  // file names in byte order.
  Result<std::vector<Migration>> disk_migrations() const;
  // disk_migrations, refused when the root is no folder or when two files
  // share a schema and a name; every operation checks this before connecting.
  Result<std::vector<Migration>> checked_disk_migrations() const;
  // The folder looked for, <root>/<schema>, of each schema that has none
  // (it contributes no migration); none when the root is no folder.
  std::vector<std::pair<std::string, std::string>> missing_schema_folders() const;
};

// -1, 0 or +1 comparing dotted versions numerically; a missing or
// non-numeric component counts as 0 (1.0 == 1.0.0, 1.9 < 1.10).
int compare_version(const std::string& a, const std::string& b);

// Whether a folder name is a release name: two or more groups of digits
// joined by single dots.
bool is_dotted_version_name(const std::string& name);

// The release folders of one schema, ascending by version. A missing schema
// folder gives none.
Result<std::vector<std::string>> releases_of(const std::string& root, const std::string& schema);

// `name` as a quoted SQL identifier.
std::string quote_identifier(const std::string& name);

}  // namespace tandaru::migrate
