/*
 * Applies, lists and undoes SQL migration files on one PostgreSQL database, with a table there as
 * the record of what ran. Applying and undoing share one order: check the files on disk, connect,
 * create the table if absent, take the session lock, then read the records. Disk and table meet in
 * a key of schema and migration name; applying runs what has no recorded key. Undoing takes its
 * work list from the table and only the undo scripts from disk. A script and its bookkeeping
 * change share one transaction, so a failure leaves the migrations finished before it in place.
 */
#include "migrate/runner.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <set>
#include <system_error>

#include "base/fs.hpp"
#include "base/interrupt_wakeup.hpp"
#include "base/text.hpp"
#include "migrate/pg.hpp"

namespace tandaru::migrate {

namespace {

// Pasted unquoted into the SQL below, so it has to stay a plain lower-case identifier.
constexpr const char* kMetaSchema = "migrate";
constexpr std::string_view kUpSuffix = ".up.sql";

struct DirEntry {
  std::string name;
  bool is_dir = false;  // a real folder; a link to one does not count
};

// The entries of a folder. `missing` is set (and no error returned) when the
// folder does not exist and the caller allows that.
Result<std::vector<DirEntry>> list_dir(const std::string& path, bool* missing = nullptr) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    // Saved at once, since later calls may overwrite errno before it is reported.
    int err = errno;
    if (missing != nullptr && err == ENOENT) {
      *missing = true;
      return std::vector<DirEntry>{};
    }
    return errno_error("open", path, err);
  }
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it has
  // to be zero before the call.
  errno = 0;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = false;
    // Some file systems do not report the entry type. lstat then decides without following links,
    // which matches the d_type branch: a link to a folder is no folder in either. If lstat fails,
    // the entry counts as a non-folder.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      std::string full = path;
      full += '/';
      full += name;
      is_dir = lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    } else {
      is_dir = e->d_type == DT_DIR;
    }
    out.push_back({std::move(name), is_dir});
    // The work on this entry may have set errno, which would make a normal end of the folder look
    // like a read error.
    errno = 0;
  }
  int err = errno;
  closedir(dir);
  if (err != 0) return errno_error("readdirent", path, err);
  return out;
}

// A version component: a decimal integer, else 0.
std::int64_t version_component(std::string_view s) {
  std::int64_t value = 0;
  return text::parse_int(s, &value) ? value : 0;
}

// The parts joined with '/' and cleaned lexically ("./m//public" ->
// "m/public"), so paths in messages read the same however the root was given.
std::string path_join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto part : parts) {
    // Skipping empty parts avoids a stray leading slash: an empty root with "public" gives the
    // relative "public", not "/public".
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  if (joined.empty()) return joined;
  std::string clean = std::filesystem::path(joined).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

// Gives at least one part and keeps empty ones: "1..2" becomes "1", "", "2". The parts are views
// into the caller's text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

ConnectParams connect_params(const Runner& r) {
  return ConnectParams{r.host, std::to_string(r.port), r.user, r.password, r.db_name};
}

// Can be run on every start, as existing objects are left alone. The status report calls it too,
// so even that creates the table in a new database. The UNIQUE pair matches applied_key: a name
// can be recorded once per schema, whatever its release.
Status ensure_meta(PgConnection& conn) {
  return conn.exec(
      fmt::format("CREATE SCHEMA IF NOT EXISTS {0};\n"
                  "CREATE TABLE IF NOT EXISTS {0}.migrations (\n"
                  "  id bigserial PRIMARY KEY,\n"
                  "  schema_name text NOT NULL,\n"
                  "  migration text NOT NULL,\n"
                  "  release text NOT NULL,\n"
                  "  applied_at timestamptz NOT NULL DEFAULT now(),\n"
                  "  UNIQUE (schema_name, migration)\n"
                  ")",
                  kMetaSchema));
}

Status acquire_lock(PgConnection& conn) {
  // The "try" form answers at once instead of queueing behind another run. The lock belongs to the
  // session, so it outlasts the COMMIT or ROLLBACK of single migrations and ends when the
  // connection closes; no code here unlocks it.
  auto rows = conn.query("SELECT pg_try_advisory_lock($1)", {std::to_string(kLockKey)});
  if (!rows) return rows.error();
  if (rows->rows.size() != 1 || rows->rows[0].size() != 1) return fail("unexpected reply to the advisory lock query");
  if (rows->rows[0][0] != "t") {
    return fail(fmt::format("runner lain sedang jalan (advisory lock {} tidak bisa diambil)", kLockKey));
  }
  return {};
}

// Builds the key for table rows and disk files alike, for example "public|001_init". Changing the
// form in one place only would make applied migrations look pending.
std::string applied_key(const std::string& schema, const std::string& name) { return schema + "|" + name; }

// The release is left out on purpose of the lookup: a file moved to another release folder still
// counts as applied.
Result<std::set<std::string>> applied_set(PgConnection& conn) {
  auto rows = conn.query(fmt::format("SELECT schema_name, migration FROM {}.migrations", kMetaSchema));
  if (!rows) return rows.error();
  std::set<std::string> out;
  for (const auto& row : rows->rows) out.insert(applied_key(row.at(0), row.at(1)));
  return out;
}

// Starts a transaction whose search path is the schema alone for public,
// else the schema followed by public.
Status begin_with_search_path(PgConnection& conn, const std::string& schema) {
  std::string path = quote_identifier(schema);
  // For a schema "billing" the path is "billing", public: unqualified names resolve there first
  // and then in public. SET LOCAL ends with the transaction, so the next migration does not
  // inherit it.
  if (schema != "public") path += ", public";
  return conn.exec("BEGIN; SET LOCAL search_path TO " + path);
}

// Ctrl+C between two migrations: the run stops before the next one.
Error stopped_between_migrations() {
  return Error(kInterrupted).wrap("interrupted by a signal - stopped before the next migration");
}

// Runs `body` inside a transaction with the schema's search path; any error
// rolls the transaction back and is returned unchanged.
template <class Body>
Status in_transaction(PgConnection& conn, const std::string& schema, Body body) {
  // Each step runs only if the one before succeeded, so `st` holds the first error.
  Status st = begin_with_search_path(conn, schema);
  if (st) st = body();
  if (st) st = conn.exec("COMMIT");
  // Also sent when the opening call failed, because BEGIN may have worked before SET did not. Its
  // own result is dropped so that the first error is the one returned.
  if (!st) (void)conn.exec("ROLLBACK");
  return st;
}

Status apply_one(PgConnection& conn, const Migration& m) {
  // Read before the transaction opens, so an unreadable file sends nothing to the server.
  auto sql = fs::read_file(m.up_file);
  if (!sql) return sql.error();
  return in_transaction(conn, m.schema, [&]() -> Status {
    // The whole file goes out as one call inside the open transaction, so commands that PostgreSQL
    // refuses there, such as CREATE INDEX CONCURRENTLY, fail.
    if (Status st = conn.exec(*sql); !st) return st;
    // Recorded in the same transaction as the script: both are committed or neither is.
    auto ins = conn.query(
        fmt::format("INSERT INTO {}.migrations(schema_name,migration,release) VALUES ($1,$2,$3)", kMetaSchema),
        {m.schema, m.name, m.release});
    if (!ins) return ins.error();
    return {};
  });
}

Result<std::vector<std::string>> migrations_of_release(PgConnection& conn, const std::string& schema,
                                                       const std::string& release) {
  // Descending names undo later migrations first, 002 before 001.
  auto rows = conn.query(fmt::format("SELECT migration FROM {}.migrations WHERE schema_name=$1 AND release=$2 "
                                     "ORDER BY migration DESC",
                                     kMetaSchema),
                         {schema, release});
  if (!rows) return rows.error();
  std::vector<std::string> out;
  for (const auto& row : rows->rows) out.push_back(row.at(0));
  return out;
}

Status rollback_one(PgConnection& conn, const std::string& schema, const std::string& name,
                    const std::string& down_file, bool path_ok) {
  // The name and release come from the bookkeeping table; one that could
  // lead outside the release folder was not written by this tool.
  if (!path_ok) {
    return fail(fmt::format("down hilang: {}: nama migration atau release tidak valid", text::printable(down_file)));
  }
  auto sql = fs::read_file(down_file);
  if (!sql) return sql.error().context(fmt::format("down hilang: {}", text::printable(down_file)));
  return in_transaction(conn, schema, [&]() -> Status {
    if (Status st = conn.exec(*sql); !st) return st;
    // Removing the row together with the undo makes the migration pending again for the next `up`.
    auto del = conn.query(fmt::format("DELETE FROM {}.migrations WHERE schema_name=$1 AND migration=$2", kMetaSchema),
                          {schema, name});
    if (!del) return del.error();
    return {};
  });
}

}  // namespace

std::string quote_identifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    // An inner quote is doubled, so a"b becomes "a""b". Quoting also keeps upper case, which
    // PostgreSQL would otherwise fold to lower case.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

int compare_version(const std::string& a, const std::string& b) {
  auto pa = split_dots(a);
  auto pb = split_dots(b);
  // The shorter version is padded with zeros. For 1.9 and 1.10 the first parts tie, then 9 < 10
  // gives -1, where comparing as text would put 1.10 first.
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    std::int64_t x = i < pa.size() ? version_component(pa[i]) : 0;
    std::int64_t y = i < pb.size() ? version_component(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool is_dotted_version_name(const std::string& name) {
  // Compiled once, on the first call. "1.0" and "2026.05.4" match; "1", "v1.0" and "1.0." do not.
  static const RE2 kReleasePattern(R"(^[0-9]+(\.[0-9]+)+$)");
  return RE2::FullMatch(name, kReleasePattern);
}

Result<std::vector<std::string>> releases_of(const std::string& root, const std::string& schema) {
  bool missing = false;
  // Passing `missing` is what turns an absent folder into an empty list instead of an error; the
  // flag itself is not needed here.
  auto entries = list_dir(path_join({root, schema}), &missing);
  if (!entries) return entries.error();
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    if (e.is_dir && is_dotted_version_name(e.name)) out.push_back(e.name);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& x, const std::string& y) { return compare_version(x, y) < 0; });
  return out;
}

Result<std::vector<Migration>> Runner::disk_migrations() const {
  std::vector<Migration> out;
  for (const auto& schema : schemas) {
    auto releases = releases_of(root, schema);
    if (!releases) return releases.error();
    for (const auto& release : *releases) {
      std::string dir = path_join({root, schema, release});
      // No `missing` here: a release folder was just listed, so its absence is an error.
      auto entries = list_dir(dir);
      if (!entries) return entries.error();
      std::vector<std::string> files;
      for (const auto& e : *entries) {
        if (!e.is_dir && e.name.ends_with(kUpSuffix)) files.push_back(e.name);
      }
      // readdir promises no order, and this order is the apply order within a release.
      std::sort(files.begin(), files.end());
      for (const auto& file : files) {
        // The suffix check above guarantees the length: "001_init.up.sql" has 15 characters, minus
        // 7 leaves "001_init".
        std::string name = file.substr(0, file.size() - kUpSuffix.size());
        out.push_back(Migration{schema, release, name, path_join({dir, file}), path_join({dir, name + ".down.sql"})});
      }
    }
  }
  return out;
}

Result<std::vector<Migration>> Runner::checked_disk_migrations() const {
  struct stat st {};
  // stat follows links, so the root may be a link to a folder.
  if (::stat(root.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) return fail(fmt::format("folder migrations tidak ditemukan: {}", root));
    return errno_error("stat", root, err);
  }
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("folder migrations bukan folder: {}", root));
  auto migrations = disk_migrations();
  if (!migrations) return migrations.error();
  // The bookkeeping knows a migration by schema and name alone, so a second
  // file of the same name in another release would count as applied.
  std::map<std::string, const Migration*> seen;
  for (const auto& m : *migrations) {
    // emplace keeps the first entry, so on a clash `it` points to the earlier file and the message
    // can name both. The pointers stay valid because the list is not changed in this loop. A
    // schema listed twice is refused here as well, as its files appear twice.
    auto [it, inserted] = seen.emplace(applied_key(m.schema, m.name), &m);
    if (!inserted) {
      return fail(fmt::format("nama migration ganda di schema {}: {} dan {} (ganti salah satu nama)",
                              text::printable(m.schema), text::printable(it->second->up_file),
                              text::printable(m.up_file)));
    }
  }
  return migrations;
}

std::vector<std::pair<std::string, std::string>> Runner::missing_schema_folders() const {
  std::vector<std::pair<std::string, std::string>> out;
  struct stat st {};
  // An unusable root gives an empty answer; checked_disk_migrations is the one that reports it.
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  std::set<std::string> seen;
  for (const auto& schema : schemas) {
    if (!seen.insert(schema).second) continue;
    std::string folder = path_join({root, schema});
    // Only ENOENT proves the folder absent; after another failure, such as denied access, it may
    // still exist.
    if (::stat(folder.c_str(), &st) != 0 && errno == ENOENT) out.emplace_back(schema, folder);
  }
  return out;
}

Status Runner::up(std::ostream& out) const {
  auto migrations = checked_disk_migrations();
  if (!migrations) return migrations.error();
  auto conn = PgConnection::open(connect_params(*this));
  if (!conn) return conn.error();
  if (Status st = ensure_meta(*conn); !st) return st;
  if (Status st = acquire_lock(*conn); !st) return st;
  // Read after the lock is held, so another run taking the same lock cannot add records between
  // this read and the loop.
  auto applied = applied_set(*conn);
  if (!applied) return applied.error();

  out << fmt::format("==> migrate up  ({}@{}:{}/{})\n", user, host, port, db_name);
  int count = 0;
  for (const auto& m : *migrations) {
    if (applied->count(applied_key(m.schema, m.name)) != 0) continue;
    // Asked only when there is something left to apply, so a signal that arrives after the last
    // migration does not turn a finished run into an error.
    if (interrupt_received()) return stopped_between_migrations();
    // File and folder names are printed with control characters masked.
    const std::string name = text::printable(m.name);
    // Flushed before the script starts, so a long migration shows its name while it runs.
    out << "  " << text::pad_right(text::printable(m.schema), 8) << ' '
        << text::pad_right(text::printable(m.release), 12) << ' ' << name << " ... " << std::flush;
    Status st = apply_one(*conn, m);
    if (!st) {
      out << "FAILED\n" << std::flush;
      // The first failure ends the run, since later migrations may build on this one. Those
      // already reported OK stay committed.
      return st.error().wrap(fmt::format("{} ({}): {}\n  dibatalkan — transaksi di-rollback, migration tidak tercatat",
                                         name, text::printable(m.schema), st.error().message()));
    }
    out << "OK\n";
    ++count;
  }
  if (count > 0) {
    out << fmt::format("  Selesai. {} migration baru ter-apply.\n", count);
  } else {
    out << "  Nothing to migrate. Semua sudah ter-apply.\n";
  }
  out << std::flush;
  return {};
}

Result<StatusReport> Runner::status_report() const {
  auto migrations = checked_disk_migrations();
  if (!migrations) return migrations.error();
  auto conn = PgConnection::open(connect_params(*this));
  if (!conn) return conn.error();
  if (Status st = ensure_meta(*conn); !st) return st.error();
  // Without the lock this may run beside an `up` and then shows just the migrations committed so
  // far.
  auto applied = applied_set(*conn);
  if (!applied) return applied.error();

  StatusReport report;
  for (auto& m : *migrations) {
    // Worked out before `m` is moved into the report below, which would empty its strings.
    bool is_applied = applied->count(applied_key(m.schema, m.name)) != 0;
    ++(is_applied ? report.applied : report.pending);
    report.migrations.push_back(MigrationState{std::move(m), is_applied});
  }
  return report;
}

std::string Runner::format_status(const StatusReport& report) const {
  std::string text = fmt::format("==> status  ({})\n", db_name);
  std::string group;
  // Starts a heading whenever schema/release changes, which relies on the report being in disk
  // order; an unsorted report would repeat headings. The first row gets one because its group
  // contains "/" and so differs from the empty start value.
  for (const auto& [m, is_applied] : report.migrations) {
    std::string this_group = m.schema + "/" + m.release;
    if (this_group != group) {
      text += "\n  " + text::printable(this_group) + "\n";
      group = this_group;
    }
    text += (is_applied ? "    [x] " : "    [ ] ") + text::printable(m.name) + "\n";
  }
  text += fmt::format("\n  {} ter-apply, {} menunggu.\n", report.applied, report.pending);
  return text;
}

Status Runner::status(std::ostream& out) const {
  auto report = status_report();
  if (!report) return report.error();
  out << format_status(*report) << std::flush;
  return {};
}

Status Runner::rollback(std::ostream& out) const {
  // Only the check matters here; the list is dropped, as the table decides what to undo.
  if (auto migrations = checked_disk_migrations(); !migrations) return migrations.error();
  auto conn = PgConnection::open(connect_params(*this));
  if (!conn) return conn.error();
  if (Status st = ensure_meta(*conn); !st) return st;
  if (Status st = acquire_lock(*conn); !st) return st;
  auto rows = conn->query(fmt::format("SELECT DISTINCT release FROM {}.migrations", kMetaSchema));
  if (!rows) return rows.error();
  if (rows->rows.empty()) {
    out << "Tidak ada yang bisa di-rollback (tabel migrations kosong).\n" << std::flush;
    return {};
  }
  std::vector<std::string> releases;
  for (const auto& row : rows->rows) releases.push_back(row.at(0));
  std::stable_sort(releases.begin(), releases.end(),
                   [](const std::string& x, const std::string& y) { return compare_version(x, y) < 0; });
  // The highest version, not the latest applied: from 1.2, 1.10 and 1.9 it picks 1.10. The empty
  // case returned above, so there is a last element.
  const std::string target = releases.back();
  out << fmt::format("==> rollback  release {}  ({})\n", text::printable(target), db_name) << std::flush;

  int count = 0;
  // Schemas go in reverse of the apply order, so later ones, which may depend on earlier ones, are
  // undone first. Only schemas in this list are visited.
  for (auto it = schemas.rbegin(); it != schemas.rend(); ++it) {
    const std::string& schema = *it;
    auto names = migrations_of_release(*conn, schema, target);
    if (!names) return names.error();
    for (const auto& name : *names) {
      if (interrupt_received()) return stopped_between_migrations();
      std::string down = path_join({root, schema, target, name + ".down.sql"});
      // A dotted version cannot be "..", and a name without a slash stays one path component: even
      // ".." would become the plain file name "...down.sql".
      bool path_ok = is_dotted_version_name(target) && name.find('/') == std::string::npos;
      out << "  " << text::pad_right(text::printable(schema), 8) << ' ' << text::printable(name) << " ... "
          << std::flush;
      Status st = rollback_one(*conn, schema, name, down, path_ok);
      // Stops at the first failure. The undone migrations have lost their rows and the rest keep
      // theirs, so a new rollback finds the same release and continues with what is left.
      if (!st) {
        out << "FAILED\n" << std::flush;
        return st.error().context(fmt::format("{} ({})", text::printable(name), text::printable(schema)));
      }
      out << "OK\n";
      ++count;
    }
  }
  out << fmt::format("  Selesai. {} migration di release {} di-rollback.\n", count, target) << std::flush;
  return {};
}

}  // namespace tandaru::migrate
