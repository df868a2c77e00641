#pragma once
// Backing services that run outside the stack: which compose services are
// then left out, and the database initialisation script for an external
// PostgreSQL server.
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tandaru::installer {

struct Session;
struct ModeFlags;

// The compose services that are not pulled, started or port-checked because
// their feature is external.
std::set<std::string> excluded_services(const ModeFlags& modes);

// The compose services to run (`docker compose config --services` without
// the excluded ones), sorted. An empty list is an error: pull and up without
// names would act on every service, the excluded ones too.
Result<std::vector<std::string>> compose_services_without_minio(Session& s);

// Writes config/init_db_external.sql: config/init_db.sql with the default
// database names replaced by the external ones and its grants to the local
// superuser given to the external user. Returns that relative path.
Result<std::string> write_external_init_sql(Session& s);

}  // namespace tandaru::installer
