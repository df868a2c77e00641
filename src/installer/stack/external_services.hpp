#pragma once
// External backing services (object storage, PostgreSQL, SMTP, Redis): the
// connection details are collected from the options (prompting only for what
// is missing), proven reachable over TCP, and recorded as pending .env values
// that point the stack at the outside server. Nothing here writes .env.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tandaru::installer {

// The compose services of the local object storage.
const std::set<std::string>& storage_services();

struct Session;
struct ModeFlags;

// The features whose service may run outside the stack, with their .env
// keys in order (the same lists serve the local case).
enum class Feature { kStorage, kDatabase, kSmtp, kRedis };
const std::vector<std::string>& feature_env_keys(Feature f);

// Opens a TCP connection to `address` ("host:port", "[v6]:port") and closes
// it again. Name resolution and every resolved address share one time limit.
// Prints "Checking connection to <address>..." first.
Status check_connection(Session& s, const std::string& address,
                        std::chrono::milliseconds limit = std::chrono::seconds(5));

// "host:port" split as a dial address: a bracketed host may hold colons, an
// unbracketed one may not; the port must not be empty.
std::optional<std::pair<std::string, std::string>> split_host_port(const std::string& address);
// The host bracketed when it contains a colon, then ":" and the port.
std::string join_host_port(const std::string& host, const std::string& port);

// The host as containers reach it: this machine's names become
// host.docker.internal, any other host is kept as typed.
std::string container_host(const std::string& host);

struct S3Endpoint {
  std::string scheme;    // "https" or "http"
  std::string endpoint;  // without scheme and trailing "/"; a port only if typed
  std::string host;
  std::string dial;  // host:port, the default port of the scheme when none was typed
};
S3Endpoint parse_s3_endpoint(const std::string& typed);

// The prompts for whatever option of the feature is still empty.
Status collect_s3_inputs(Session& s);
Status collect_db_inputs(Session& s);
Status collect_smtp_inputs(Session& s);
Status collect_redis_inputs(Session& s);

Status apply_external_storage(Session& s);
Status apply_external_database(Session& s);
Status apply_external_smtp(Session& s);
Status apply_external_redis(Session& s);

// The compose services that are not pulled, started or port-checked because
// their feature is external.
std::set<std::string> excluded_services(const ModeFlags& modes);

// The compose services to run (`docker compose config --services` without
// the excluded ones), sorted. An empty list is an error: pull and up without
// names would act on every service, the excluded ones too.
Result<std::vector<std::string>> compose_services_without_minio(Session& s);

}  // namespace tandaru::installer
