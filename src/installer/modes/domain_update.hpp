#pragma once
// Moving an existing installation to a public domain served over HTTPS by
// something in front of nginx: the domain keys of .env, the compose file
// without its extra_hosts blocks, local HTTPS switched off, the stack
// restarted and the Keycloak web-origins brought in line.
#include <string>

#include "base/error.hpp"
#include "installer/workdir/env_file.hpp"

namespace tandaru::installer {

struct Session;

// --update-domain (also reached from the existing-installation menu).
Status run_update_domain(Session& s);

struct DomainInputs {
  std::string main_domain;
  std::string port_suffix;   // "" (the standard 443) or ":" and the port
  std::string minio_domain;  // "": MINIO_DOMAIN stays as it is
  std::string sso_domain;    // "": SSO_DOMAIN stays as it is
};

// Shows the current domains of `values`, then settles the new ones from the
// options, asking for the main and MinIO domains when not given.
Result<DomainInputs> resolve_domain_inputs(Session& s, const EnvValues& values);

// A host name without scheme, port, path or blanks; the error names `option`.
Status validate_bare_host(const std::string& option, const std::string& value);

// The suffix for the value of --port: "" for none or no value, else ":" and
// the port (digits only, 1 to 65535).
Result<std::string> resolve_port_suffix(const std::string& value);

// Step "Remove extra_hosts from docker-compose.yml": the file is replaced with
// a backup beside it. An unreadable file only warns.
Status strip_compose_extra_hosts(Session& s);

// Step "Sync Keycloak web-origins": runs the release's script in the tools
// container; problems are warnings with the manual command.
void sync_web_origins(Session& s);

// Step "Summary": the new addresses from .env (then .env.example).
void print_domain_summary(Session& s);

}  // namespace tandaru::installer
