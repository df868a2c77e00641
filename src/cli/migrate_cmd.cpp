#include "cli/commands.hpp"

namespace tandaru::cli {

std::unique_ptr<Command> make_migrate_command() {
  auto group = std::make_unique<Command>("migrate", "Jalankan migration database", "");
  for (const char* flag : {"host", "port", "user", "password", "dbname", "schemas", "path", "env-path"}) {
    group->add_string_flag(flag, "", "", FlagScope::kInherited);
  }
  struct Sub {
    const char* name;
    const char* help;
  };
  for (const Sub& sub : {Sub{"up", "Apply semua migration yang belum tercatat (public -> camunda)"},
                         Sub{"status", "Daftar migration beserta status ter-apply / menunggu"},
                         Sub{"rollback", "Mundurkan release terakhir (semua schema, urutan terbalik)"}}) {
    auto cmd = std::make_unique<Command>(sub.name, sub.help);
    cmd->handler = not_available;
    group->add(std::move(cmd));
  }
  return group;
}

}  // namespace tandaru::cli
