/*
 * Moves the stack from a bundled service to an outside one. Each apply_external_* function runs
 * the same sequence: collect_* fills the feature's options through ask_all, check_connection dials
 * the address from this machine, and record stores the values for .env in the session. The order
 * matters, because a failed prompt or an unreachable server returns before record, so no value of
 * that feature becomes pending. For the database, SMTP and Redis two forms of the host are kept:
 * the typed one for this machine and the mapped one for containers. Afterwards excluded_services
 * turns the mode flags into service names, which compose_services_without_minio takes out of
 * compose's own list.
 */
#include "installer/stack/external_services.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/fs.hpp"
#include "base/net.hpp"
#include "base/term.hpp"
#include "base/text.hpp"
#include "installer/core/options.hpp"
#include "installer/core/session.hpp"
#include "installer/stack/database.hpp"
#include "installer/workdir/release_contract.hpp"

namespace tandaru::installer {

// The set is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::set<std::string>& storage_services() {
  static const std::set<std::string> kServices{release::kMinio, release::kMinioInit};
  return kServices;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Maps `host` for containers into `out`, with the info line when it changes.
void map_host(Session& s, const std::string& host, std::string& out) {
  // Typing "localhost" stores "host.docker.internal" in `out` and prints the note;
  // "db.example.com" is stored unchanged and prints nothing.
  out = container_host(host);
  if (out != host) s.term.infof("Host {} is this machine - containers will reach it as {}.\n", host, out);
}

// Keys and values are paired by position alone, so a caller must pass at least as many values as
// feature_env_keys(f) has names, in the same order. Swapping two values would compile and put each
// under the wrong key.
void record(Session& s, Feature f, const std::vector<std::string>& values) {
  const auto& keys = feature_env_keys(f);
  for (size_t i = 0; i < keys.size(); ++i) s.set_feature_env(keys[i], values[i]);
}

// One prompt of a feature's input table.
enum class Ask { kRequired, kDefault, kSecret, kOptional, kPassword };
// The pointer to member lets one table name any string field of Options without holding a session.
// `def` is read for kDefault alone; the other rows pass an empty string there.
struct Prompt {
  const char* label;
  Ask kind;
  const char* def;
  std::string Options::*field;
};

// Asks in table order and stops at the first failure, so later fields keep what they had. `value`
// is a reference into s.options, which means that each answer lands there directly and answers
// given before a failure stay.
Status ask_all(Session& s, const std::vector<Prompt>& prompts) {
  for (const auto& p : prompts) {
    std::string& value = s.options.*p.field;
    // Starts out as success: the kPassword case never assigns it and relies on that to pass the
    // check after the switch.
    Status st;
    switch (p.kind) {
      case Ask::kRequired:
        st = s.term.fill_required(value, p.label);
        break;
      case Ask::kDefault:
        st = s.term.fill_with_default(value, p.label, p.def);
        break;
      case Ask::kSecret:
        st = s.term.fill_secret(value, p.label);
        break;
      case Ask::kOptional:
        st = s.term.fill_optional(value, p.label);
        break;
      case Ask::kPassword:  // no-echo, empty allowed
        // An option that is already filled suppresses the prompt. An empty answer is stored as it
        // is and counts as "no password", not as a failure.
        if (value.empty()) {
          auto answer = s.term.prompt_password(p.label);
          if (!answer) return answer.error();
          value = *answer;
        }
        break;
    }
    if (!st) return st;
  }
  return {};
}

}  // namespace

// The order of each list is a contract with the record call of that feature: for SMTP it is host,
// port, user, password, from. A key added here needs its value added at the same position there.
const std::vector<std::string>& feature_env_keys(Feature f) {
  static const std::vector<std::string> kStorage{"MINIO_ENDPOINT",    "MINIO_ACCESS_KEY",   "MINIO_SECRET_KEY",
                                                 "MINIO_BUCKET_NAME", "MINIO_USE_SSL",      "STORAGE_HOST",
                                                 "STORAGE_PORT",      "STORAGE_URL_PREFIX", "STORAGE_REGION"};
  static const std::vector<std::string> kDatabase{"DB_HOST",     "DB_PORT", "DB_USER",
                                                  "DB_PASSWORD", "DB_NAME", "KEYCLOAK_DB_NAME"};
  static const std::vector<std::string> kSmtp{"EMAIL_HOST", "EMAIL_PORT", "EMAIL_USER", "EMAIL_PASS", "EMAIL_FROM"};
  static const std::vector<std::string> kRedis{"REDIS_HOST", "REDIS_PORT", "REDIS_PASSWORD", "REDIS_DB"};
  switch (f) {
    case Feature::kStorage:
      return kStorage;
    case Feature::kDatabase:
      return kDatabase;
    case Feature::kSmtp:
      return kSmtp;
    // Leaves the switch for the return below it, which gives every path through the function a
    // return value.
    case Feature::kRedis:
      break;
  }
  return kRedis;
}

// Gives nullopt when no port can be told apart from the host. The port is not checked for being a
// number here, and an empty host, as in ":9000", is let through.
std::optional<std::pair<std::string, std::string>> split_host_port(const std::string& address) {
  std::string host;
  std::string port;
  if (!address.empty() && address[0] == '[') {
    auto close = address.find(']');
    // The closing bracket must be followed by a colon. In "[::1]:9000" it stands at index 4, so
    // the host is the 3 characters from index 1, "::1", and the port starts at index 6, "9000";
    // "[::1]" alone is refused.
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return std::nullopt;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    // Splits at the last colon and then refuses a host that still holds one. A bare "::1" would
    // otherwise be read as host ":" with port "1".
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string::npos) return std::nullopt;
  }
  if (port.empty() || port.find_first_of("[]:") != std::string::npos) return std::nullopt;
  return std::make_pair(host, port);
}

// Reverses split_host_port: "::1" and "5432" give "[::1]:5432", which splits back into the same
// two parts. Without the brackets the split would refuse the address.
std::string join_host_port(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// The limit is turned into a fixed point in time before the attempt begins, so slow name
// resolution leaves less time for connecting instead of extending the wait.
Status check_connection(Session& s, const std::string& address, std::chrono::milliseconds limit) {
  s.term.infof("Checking connection to {}...\n", address);
  auto deadline = SteadyClock::now() + limit;
  // Kept as a lambda so that a missing port and a failed dial leave through the same wrapping
  // below, with the address and the advice to the user added once.
  auto attempt = [&]() -> Status {
    auto parts = split_host_port(address);
    if (!parts) return fail(fmt::format("address {}: missing port", address));
    return net::dial_tcp(parts->first, parts->second, deadline);
  };
  Status st = attempt();
  if (st) return {};
  return st.error().wrap(fmt::format("cannot reach {}: {}\nCheck the address (and your network/VPN), then run again",
                                     address, st.error().message()));
}

// Inside a container these three names mean the container itself, so they are swapped for Docker's
// name of the host machine. The comparison ignores ASCII case, while any other host is returned in
// its original spelling.
std::string container_host(const std::string& host) {
  std::string l = text::ascii_lower(host);
  if (l == "localhost" || l == "127.0.0.1" || l == "::1") return "host.docker.internal";
  return host;
}

S3Endpoint parse_s3_endpoint(const std::string& typed) {
  S3Endpoint e;
  std::string rest = text::trim_space(typed);
  e.scheme = "https";
  if (rest.rfind("https://", 0) == 0) {
    rest = rest.substr(8);
  } else if (rest.rfind("http://", 0) == 0) {
    rest = rest.substr(7);
    e.scheme = "http";
  }
  // Has to come before the split, or the slash would end up in the port, as "9000/".
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  e.endpoint = rest;
  if (auto parts = split_host_port(rest)) {
    e.host = parts->first;
    e.dial = rest;
  } else {
    e.host = rest;
    e.dial = rest + (e.scheme == "https" ? ":443" : ":80");
  }
  return e;
}

Status collect_s3_inputs(Session& s) {
  return ask_all(
      s, {{"S3/MinIO endpoint (e.g. s3.example.com or http://minio.example.com:9000; https when no scheme is given)",
           Ask::kRequired, "", &Options::s3_endpoint},
          {"S3 access key", Ask::kRequired, "", &Options::s3_access_key},
          {"S3 secret key", Ask::kSecret, "", &Options::s3_secret_key},
          {"S3 bucket name (must already exist)", Ask::kRequired, "", &Options::s3_bucket},
          {"S3 region", Ask::kDefault, "ap-southeast-3", &Options::s3_region}});
}

// The two default names equal those of the local database in database.hpp, so an external server
// gets the same names unless others are chosen.
Status collect_db_inputs(Session& s) {
  return ask_all(s, {{"PostgreSQL host (e.g. db.example.com)", Ask::kRequired, "", &Options::db_host},
                     {"PostgreSQL port", Ask::kDefault, "5432", &Options::db_port},
                     {"PostgreSQL user (needs CREATE DATABASE)", Ask::kRequired, "", &Options::db_user},
                     {"PostgreSQL password", Ask::kSecret, "", &Options::db_password},
                     {"Database name for the app", Ask::kDefault, "tandaru_db", &Options::db_name},
                     {"Database name for Keycloak", Ask::kDefault, "keycloak_db", &Options::db_keycloak_name}});
}

// Asked in three steps because the password depends on an earlier answer: with an empty username
// the password prompt is skipped and smtp_password keeps whatever the options gave it.
Status collect_smtp_inputs(Session& s) {
  Status st = ask_all(s, {{"SMTP host (e.g. smtp.example.com)", Ask::kRequired, "", &Options::smtp_host},
                          {"SMTP port", Ask::kDefault, "587", &Options::smtp_port},
                          {"SMTP username", Ask::kOptional, "", &Options::smtp_user}});
  if (!st) return st;
  if (!s.options.smtp_user.empty()) {
    st = ask_all(s, {{"SMTP password", Ask::kSecret, "", &Options::smtp_password}});
    if (!st) return st;
  }
  return ask_all(s, {{"Email From address", Ask::kDefault, kDefaultSmtpFrom, &Options::smtp_from}});
}

// The password uses kPassword, so pressing enter is accepted for a server that has none.
Status collect_redis_inputs(Session& s) {
  return ask_all(s, {{"Redis host (e.g. redis.example.com)", Ask::kRequired, "", &Options::redis_host},
                     {"Redis port", Ask::kDefault, "6379", &Options::redis_port},
                     {"Redis password (enter for none)", Ask::kPassword, "", &Options::redis_password},
                     {"Redis database index", Ask::kDefault, "0", &Options::redis_db}});
}

Status apply_external_storage(Session& s) {
  if (Status st = collect_s3_inputs(s); !st) return st;
  const Options& o = s.options;
  S3Endpoint e = parse_s3_endpoint(o.s3_endpoint);
  if (e.endpoint.empty()) return fail("S3 endpoint cannot be empty");
  if (Status st = check_connection(s, e.dial); !st) return st;
  // Dereferencing is valid here because check_connection succeeds only after splitting this same
  // e.dial.
  std::string port = split_host_port(e.dial)->second;
  s.storage_url_prefix = e.scheme + "://" + e.endpoint;
  record(s, Feature::kStorage,
         {e.endpoint, o.s3_access_key, o.s3_secret_key, o.s3_bucket, e.scheme == "https" ? "true" : "false", e.host,
          port, s.storage_url_prefix, o.s3_region});
  s.term.successf("Storage set to external {} (bucket {}) - the local minio container will not be started.\n",
                  s.storage_url_prefix, o.s3_bucket);
  s.term.infof("Note: the bucket must already exist; the CLI only verifies the endpoint is reachable.\n");
  return {};
}

Status apply_external_database(Session& s) {
  if (Status st = collect_db_inputs(s); !st) return st;
  const Options& o = s.options;
  // Database names end up in SQL text and in psql's -d argument.
  for (const auto& [option, value] :
       {std::pair{"--db-name", &o.db_name}, {"--db-keycloak-name", &o.db_keycloak_name}}) {
    // Runs before the connection check, so a bad name is reported without waiting for the network
    // and before anything is recorded.
    if (!plain_identifier(*value)) {
      return fail(
          fmt::format("{} {}: a database name may hold only ASCII letters, digits and underscores and may "
                      "not begin with a digit",
                      option, text::quote(*value)));
    }
  }
  // Dials the host as typed, because the check runs on this machine; the mapped name made in the
  // next step is meant for containers.
  if (Status st = check_connection(s, join_host_port(o.db_host, o.db_port)); !st) return st;
  map_host(s, o.db_host, s.db_host_for_containers);
  // Records the mapped host, since these values are for the containers, while o.db_host keeps the
  // typed form.
  record(s, Feature::kDatabase,
         {s.db_host_for_containers, o.db_port, o.db_user, o.db_password, o.db_name, o.db_keycloak_name});
  s.term.successf("Database set to external {}:{}/{} - the local postgres container will not be started.\n", o.db_host,
                  o.db_port, o.db_name);
  s.term.infof(
      "Schema scripts (init_db/public/camunda) will run against this database; {} is created there for Keycloak.\n",
      o.db_keycloak_name);
  return {};
}

Status apply_external_smtp(Session& s) {
  if (Status st = collect_smtp_inputs(s); !st) return st;
  const Options& o = s.options;
  std::string address = join_host_port(o.smtp_host, o.smtp_port);
  if (Status st = check_connection(s, address); !st) return st;
  map_host(s, o.smtp_host, s.smtp_host_for_containers);
  // User and password are recorded even when both are empty, which keeps the five values lined up
  // with their keys.
  record(s, Feature::kSmtp, {s.smtp_host_for_containers, o.smtp_port, o.smtp_user, o.smtp_password, o.smtp_from});
  s.term.successf("SMTP set to external {} (from: {}) - the local mailpit container will not be started.\n", address,
                  o.smtp_from);
  return {};
}

Status apply_external_redis(Session& s) {
  if (Status st = collect_redis_inputs(s); !st) return st;
  const Options& o = s.options;
  if (Status st = check_connection(s, join_host_port(o.redis_host, o.redis_port)); !st) return st;
  map_host(s, o.redis_host, s.redis_host_for_containers);
  record(s, Feature::kRedis, {s.redis_host_for_containers, o.redis_port, o.redis_password, o.redis_db});
  s.term.successf("Redis set to external {}:{} (db {}) - the local redis container will not be started.\n",
                  o.redis_host, o.redis_port, o.redis_db);
  return {};
}

// Each flag adds its names independently of the others; external storage takes out the whole
// storage_services set, the other features one service each.
std::set<std::string> excluded_services(const ModeFlags& modes) {
  std::set<std::string> excluded;
  if (modes.storage_external) excluded.insert(storage_services().begin(), storage_services().end());
  if (modes.database_external) excluded.insert(release::kPostgres);
  if (modes.keycloak_external) excluded.insert(release::kKeycloak);
  if (modes.smtp_external) excluded.insert(release::kMailpit);
  if (modes.redis_external) excluded.insert(release::kRedis);
  return excluded;
}

// Despite its name it leaves out the services of every external feature, not just the storage
// ones. The names come from compose itself, so what the compose configuration lists decides what
// can run.
Result<std::vector<std::string>> compose_services_without_minio(Session& s) {
  const std::set<std::string> excluded = excluded_services(s.modes);
  auto listed = compose_output(s, {"config", "--services"});
  if (!listed.status) return listed.status.error();
  std::vector<std::string> services;
  size_t start = 0;
  const std::string& text = listed.out;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a newline; it then ends at the end of the text, and start moves past
    // it, which ends the loop.
    if (end == std::string::npos) end = text.size();
    // The local variable `text` does not get in the way of text::trim_space, because a name before
    // "::" is looked up among namespaces and types, not variables.
    std::string name = text::trim_space(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (!name.empty() && excluded.count(name) == 0) services.push_back(std::move(name));
  }
  if (services.empty()) return fail("docker compose config --services lists no service to run");
  std::sort(services.begin(), services.end());
  return services;
}

}  // namespace tandaru::installer
