#include <fmt/format.h>

#include <optional>

#include "base/interrupt_wakeup.hpp"
#include "base/text.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "migrate/config.hpp"
#include "migrate/pg.hpp"
#include "migrate/runner.hpp"

namespace tandaru::cli {

namespace {

constexpr const char* kMigrateShort =
    "Jalankan migration database (release-aware, ala migration framework web populer)";

constexpr const char* kMigrateLong =
    "Jalankan migration database berstruktur migrations/<schema>/<release>/.\n"
    "\n"
    "Melacak migration per (schema, migration) di tabel migrate.migrations,\n"
    "dikelompokkan per release (mirip \"batch\" pada migration framework web populer). Idempoten, atomik per file,\n"
    "dan terkunci via pg_advisory_lock. Urutan schema: public lalu camunda.\n"
    "\n"
    "Koneksi & lokasi (prioritas: flag > env var > file --env-path > default):\n"
    "  --host / DB_HOST         (default localhost)\n"
    "  --port / DB_PORT         (default 5432)\n"
    "  --user / DB_USER         (default postgres)\n"
    "  --password / DB_PASS\n"
    "  --dbname / DB_NAME       (wajib)\n"
    "  --schemas / SCHEMAS      (default \"public camunda\"; urutan = urutan apply)\n"
    "  --path / MIG_ROOT        folder migrations (default \"migrations\")\n"
    "  --env-path               file KEY=VALUE berisi DB_* di atas (opsional)\n"
    "\n"
    "Contoh:\n"
    "  tandaru migrate up --dbname tand_onprem --host db.internal --password xxx --path ./migrations\n"
    "  tandaru migrate status --env-path ./migrate.env\n"
    "  DB_NAME=tand_onprem tandaru migrate rollback --path /repo/tandaru-release/migrations";

// The status of a run cut short by Ctrl+C (or a termination request).
constexpr int kInterruptedExit = 130;

struct FlagSpec {
  const char* name;
  const char* help;
};

constexpr FlagSpec kFlags[] = {
    {"host", "host database (default localhost / DB_HOST)"},
    {"port", "port database (default 5432 / DB_PORT)"},
    {"user", "user database (default postgres / DB_USER)"},
    {"password", "password database (DB_PASS)"},
    {"dbname", "nama database (wajib / DB_NAME)"},
    {"schemas", "urutan schema, mis. \"public camunda\" (SCHEMAS)"},
    {"path", "folder migrations (default \"migrations\" / MIG_ROOT)"},
    {"env-path", "file env KEY=VALUE berisi DB_* (opsional)"},
};

// A schema the user named whose folder does not exist contributes nothing,
// as any missing schema folder; a warning on standard error makes a typo
// visible. The built-in schema list is not the user's, so it gets none.
void warn_missing_schema_folders(const migrate::Runner& runner, std::ostream& err) {
  if (!runner.schemas_named) return;
  for (const auto& [schema, folder] : runner.missing_schema_folders()) {
    err << fmt::format("⚠️  schema {}: folder {} tidak ada - tidak ada migration untuk schema ini\n",
                       text::printable(schema), text::printable(folder));
  }
}

// An operation on the database that Ctrl+C or a termination request may
// stop in any phase: connecting, a running statement (cancelled at the
// server; its transaction rolls back), between two migrations. The
// connection is closed by the time it returns, which frees the lock; the
// exit status is then 130 and `messages` gets the interrupted line.
template <class Operation>
int run_interruptible(std::ostream& messages, Operation operation) {
  Status st;
  {
    InterruptScope interrupts;
    st = operation();
  }
  if (interrupt_received()) {
    messages << "❌ " << (st ? std::string(migrate::kInterrupted.text) : st.error().message()) << "\n";
    return kInterruptedExit;
  }
  if (!st) {
    messages << "❌ " << st.error().message() << "\n";
    return 1;
  }
  return 0;
}

// Resolves the settings and runs one runner operation; every failure is one
// "❌" line on standard output and exit status 1.
int run_migrate(Invocation& inv, const std::string& operation) {
  std::ostream& out = *inv.ctx.out;
  auto runner =
      migrate::resolve_migrate_config([&inv](const std::string& name) { return inv.flag(name); }, inv.ctx.env);
  if (!runner) {
    out << "❌ " << runner.error().message() << "\n";
    return 1;
  }
  warn_missing_schema_folders(*runner, *inv.ctx.err);
  return run_interruptible(out, [&]() -> Status {
    if (operation == "up") return runner->up(out);
    if (operation == "status") return runner->status(out);
    return runner->rollback(out);
  });
}

// `status --exit-code` ends with this status when migrations are pending.
constexpr int kPendingExitCode = 3;

constexpr const char* kStatusLong =
    "Daftar migration beserta status ter-apply / menunggu\n"
    "\n"
    "Untuk skrip dan CI:\n"
    "  --exit-code    exit status 3 bila ada migration menunggu, 0 bila tidak ada, 1 bila gagal\n"
    "  -o json        satu dokumen JSON di stdout (pesan error ke stderr):\n"
    "                 database, applied, pending (jumlah), migrations: daftar\n"
    "                 {schema, release, name, applied} dalam urutan apply";

nlohmann::ordered_json status_json(const migrate::Runner& runner, const migrate::StatusReport& report) {
  nlohmann::ordered_json migrations = nlohmann::ordered_json::array();
  for (const auto& [m, applied] : report.migrations) {
    migrations.push_back({{"schema", m.schema}, {"release", m.release}, {"name", m.name}, {"applied", applied}});
  }
  return {{"database", runner.db_name},
          {"applied", report.applied},
          {"pending", report.pending},
          {"migrations", std::move(migrations)}};
}

// `status` with the options for scripts: the state as JSON and the exit
// status telling whether migrations are pending. Without them it is
// run_migrate's status.
int run_status(Invocation& inv) {
  auto format = output_format(inv);
  if (!format) return 1;
  const bool json = *format == OutputFormat::kJson;
  const bool gate = inv.flag_bool("exit-code");
  if (!json && !gate) return run_migrate(inv, "status");
  std::ostream& out = *inv.ctx.out;
  std::ostream& messages = json ? *inv.ctx.err : out;
  auto runner =
      migrate::resolve_migrate_config([&inv](const std::string& name) { return inv.flag(name); }, inv.ctx.env);
  if (!runner) {
    messages << "❌ " << runner.error().message() << "\n";
    return 1;
  }
  warn_missing_schema_folders(*runner, *inv.ctx.err);
  std::optional<migrate::StatusReport> report;
  int code = run_interruptible(messages, [&]() -> Status {
    auto got = runner->status_report();
    if (!got) return got.error();
    report = std::move(*got);
    return {};
  });
  if (code != 0) return code;
  if (!report) return 1;  // not reached: a run without failure leaves its report
  if (json) {
    print_json(out, status_json(*runner, *report));
  } else {
    out << runner->format_status(*report) << std::flush;
  }
  return gate && report->pending > 0 ? kPendingExitCode : 0;
}

}  // namespace

std::unique_ptr<Command> make_migrate_command() {
  auto group = std::make_unique<Command>("migrate", kMigrateShort, kMigrateLong);
  for (const FlagSpec& flag : kFlags) group->add_string_flag(flag.name, flag.help, "", FlagScope::kInherited);
  struct Sub {
    const char* name;
    const char* help;
  };
  for (const Sub& sub : {Sub{"up", "Apply semua migration yang belum tercatat (public -> camunda)"},
                         Sub{"status", "Daftar migration beserta status ter-apply / menunggu"},
                         Sub{"rollback", "Mundurkan release terakhir (semua schema, urutan terbalik)"}}) {
    auto cmd = std::make_unique<Command>(sub.name, sub.help);
    std::string operation = sub.name;
    if (operation == "status") {
      cmd->long_help = kStatusLong;
      cmd->add_bool_flag("exit-code", "exit status 3 bila ada migration menunggu, 0 bila tidak ada");
      add_output_flag(*cmd);
      cmd->handler = run_status;
    } else {
      cmd->handler = [operation](Invocation& inv) { return run_migrate(inv, operation); };
    }
    group->add(std::move(cmd));
  }
  return group;
}

}  // namespace tandaru::cli
