#pragma once
// The application's random secrets in .env: the tenant-settings key and IV,
// the two token-signing secrets and the gateway shared secret. The feature
// setup records existing secrets of a previous installation; two install
// steps draw every secret still missing with openssl inside the tools
// container and keep each value already set.
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "installer/core/options.hpp"

namespace tandaru::installer {

struct Session;

struct GeneratedSecret {
  const char* key;    // the .env key
  const char* bytes;  // random bytes, as passed to openssl rand -base64
  std::string Options::*option;
  const char* label;  // prompt for an existing value
};
// In the order they are asked, recorded and drawn.
const std::vector<GeneratedSecret>& generated_secrets();

inline constexpr const char* kGatewaySecretKey = "GATEWAY_SHARED_SECRET";

// Records the four provided secrets (all or none), asking for them first
// when `ask` is on and none was given.
Status configure_secrets(Session& s, bool ask);
// The menu "generate or enter existing"; true when secrets were entered.
Result<bool> ask_existing_secrets(Session& s);
// Offers to enter an existing gateway secret unless one is given, or `ask`
// is off and `current` (the .env values, may be null) holds the key.
Status ask_gateway_secret(Session& s, const std::map<std::string, std::string>* current, bool ask);

// Install steps.
Status generate_secrets(Session& s);
Status setup_gateway_secret(Session& s);

}  // namespace tandaru::installer
