/*
 * Works out what changes when backing services run outside the stack. The mode flags become a set
 * of service names, and the list printed by compose is filtered with that set. Separately, the
 * database script is rewritten with the names from the session's options, and saved only after the
 * whole text has been built in memory.
 */
#include "installer/services.hpp"

#include <algorithm>

#include "base/fs.hpp"
#include "base/term.hpp"
#include "installer/database.hpp"
#include "installer/release.hpp"
#include "installer/session.hpp"
#include "installer/tables.hpp"

namespace tandaru::installer {

std::set<std::string> excluded_services(const ModeFlags& modes) {
  std::set<std::string> excluded;
  // Both ends of the range must belong to one container, so storage_services has to hand out a
  // reference to the same one on each call, not a copy.
  if (modes.storage_external) excluded.insert(storage_services().begin(), storage_services().end());
  if (modes.database_external) excluded.insert(release::kPostgres);
  if (modes.keycloak_external) excluded.insert(release::kKeycloak);
  if (modes.smtp_external) excluded.insert(release::kMailpit);
  if (modes.redis_external) excluded.insert(release::kRedis);
  return excluded;
}

// Leaves out every excluded service, whichever feature it belongs to.
Result<std::vector<std::string>> compose_services_without_minio(Session& s) {
  const std::set<std::string> excluded = excluded_services(s.modes);
  auto listed = compose_output(s, {"config", "--services"});
  if (!listed.status) return listed.status.error();
  std::vector<std::string> services;
  size_t start = 0;
  const std::string& text = listed.out;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a newline; it then ends with the text.
    if (end == std::string::npos) end = text.size();
    std::string name = term::trim(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (!name.empty() && excluded.count(name) == 0) services.push_back(std::move(name));
  }
  if (services.empty()) return fail("docker compose config --services lists no service to run");
  std::sort(services.begin(), services.end());
  return services;
}

Result<std::string> write_external_init_sql(Session& s) {
  const std::string& app = s.options.db_name;
  const std::string& keycloak = s.options.db_keycloak_name;
  const std::string& user = s.options.db_user;
  auto text = fs::read_file(fs::join(s.workdir(), release::kInitDbSql));
  if (!text) return text.error();
  // One pass over the original text, so a replacement is never rewritten by
  // a later pattern (an app name holding "keycloak_db", say).
  const std::pair<std::string, std::string> patterns[] = {
      {kLocalAppDatabase, app}, {kLocalKeycloakDatabase, keycloak}, {" TO postgres;", " TO " + user + ";"}};
  std::string out;
  out.reserve(text->size());
  size_t i = 0;
  while (i < text->size()) {
    bool replaced = false;
    for (const auto& [from, to] : patterns) {
      // At each position the first matching pattern wins and the scan jumps past it: with user
      // app1, " TO postgres;" comes out as " TO app1;".
      if (text->compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += (*text)[i++];
  }
  Status st = fs::write_atomic(fs::join(s.workdir(), release::kInitDbExternalSql), out, 0644);
  if (!st) return st.error();
  return std::string(release::kInitDbExternalSql);
}

}  // namespace tandaru::installer
