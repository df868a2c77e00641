#pragma once
// The first setup step: Docker is usable (client, daemon, compose) and the
// Docker client is signed in to the platform's container registry (the
// `registry` setting). Also reads the registry account's e-mail address,
// which the identity-provider setup names as the platform owner.
#include <string>

#include "base/error.hpp"

namespace tandaru::installer {

struct Session;

// The registry host: the `registry` setting.
std::string registry_host(const Session& s);

// `docker info` failed: the daemon is not running or cannot be reached.
inline constexpr ErrorKind kDockerDaemonDown{"docker daemon is not running"};

// Docker present, daemon running, compose available (first failure wins).
// The messages name Docker Desktop; on Linux a stopped daemon also gets one
// hint line about the docker service, printed here before the failure is.
Status check_tools(Session& s);
// Check of the step: not done (without an error or a hint) when the tools
// fail, else whether the client is signed in.
Result<bool> prereqs_done(Session& s);
Status setup_prereqs(Session& s);

// The Docker client configuration file: $DOCKER_CONFIG/config.json when
// DOCKER_CONFIG is set, else ~/.docker/config.json.
Result<std::string> docker_config_path(const Session& s);
// The configuration's `auths` has a member named exactly the registry host.
Result<bool> harbor_logged_in(Session& s);
// Prompts for whichever of --harbor-user and --harbor-password is empty.
Status ensure_harbor_creds(Session& s);
// `docker login <registry> -u <user> --password-stdin`, output on the console.
Status harbor_login(Session& s);

struct Credentials {
  std::string user;
  std::string password;
};
// The options, else the configuration's `auth` entry, else its credential
// helper; both empty when none gives them. Never prompts.
Credentials harbor_credentials(Session& s);
// The registry account's e-mail address, or empty with one warning line.
std::string harbor_user_email(Session& s);

}  // namespace tandaru::installer
