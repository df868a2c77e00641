#pragma once
// Local HTTPS: the local nginx serves the default local domains over TLS with
// a certificate from mkcert's local CA, and every backend container trusts
// that CA through a CA bundle mounted by a compose override. The step is
// skipped when a domain other than the release default is configured.
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tandaru::installer {

struct Session;

// Files of the working folder.
inline constexpr const char* kTlsCertFile = "nginx/certs/tandaru.pem";
inline constexpr const char* kTlsKeyFile = "nginx/certs/tandaru-key.pem";
inline constexpr const char* kCaBundleFile = "nginx/certs/ca-bundle.pem";

// The nginx include that switches the server to TLS.
std::string tls_conf_content();

// The compose services that receive the CA trust, when the compose file
// defines them.
const std::vector<std::string>& tls_backend_services();

// Reads the service names that docker-compose.yml defines.
using ServiceNamesReader = std::function<Result<std::set<std::string>>(const Session&)>;

// The override for the backend services that `defined` names; every one of
// them when the names could not be read. With none it holds "services: {}"
// (compose refuses an empty services section).
std::string tls_override_content(const Result<std::set<std::string>>& defined);

// NGINX_DOMAIN then MINIO_DOMAIN (.env, else .env.example) that are host names.
std::vector<std::string> tls_domains(const Session& s);

// True when the first certificate in the PEM file names exactly `domains`
// as DNS names (any order and letter case) and stays valid for at least 30
// days after `now`.
bool cert_sans_match(const std::string& cert_path, const std::vector<std::string>& domains,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// nginx/certs/ca-bundle.pem: the nginx:alpine image's system bundle, a line
// feed and mkcert's root certificate.
Status build_ca_bundle(Session& s, const std::string& mkcert);

// The step "Setup local HTTPS (mkcert)": its check (never an error) and run.
Result<bool> tls_setup_done(Session& s, const ServiceNamesReader& services);
Status setup_local_tls(Session& s, const ServiceNamesReader& services);

// Move nginx/tls/tls.conf or the compose override aside to "<name>.disabled".
Status disable_local_tls_conf(Session& s);
Status disable_local_tls_override(Session& s);

}  // namespace tandaru::installer
