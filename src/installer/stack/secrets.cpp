/*
 * Settles the application secrets in two stages. First configure_secrets and ask_gateway_secret
 * take values the user already has, from options or prompts; later generate_secrets and
 * setup_gateway_secret read .env and draw what is still lacking. The four tabled secrets supplied
 * by the user are recorded as pending .env values and must have been written before
 * generate_secrets runs, or it would not see them. The gateway secret instead waits in the options
 * until setup_gateway_secret.
 */
#include "installer/stack/secrets.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "installer/core/options.hpp"
#include "installer/core/session.hpp"
#include "installer/workdir/env_file.hpp"
#include "installer/workdir/release_contract.hpp"

namespace tandaru::installer {

namespace {

constexpr const char* kGenerate = "Generate automatically (default)";

// One value drawn with openssl inside the tools container. Its output is the
// secret: it is never printed nor put into an error.
Result<std::string> draw(Session& s, const std::vector<std::string>& rand_args, const std::string& key) {
  // Uses compose exec, which needs the tools container to be running already.
  std::vector<std::string> args{"exec", "-T", release::kTools, "openssl", "rand"};
  args.insert(args.end(), rand_args.begin(), rand_args.end());
  auto got = compose_output(s, args);
  if (!got.status) return got.status.error().wrap(fmt::format("generating {}: {}", key, got.status.error().message()));
  std::string value = text::trim_space(got.out);
  // Empty output counts as a failure even when the command succeeded, so an empty secret cannot
  // reach .env.
  if (value.empty()) return fail(fmt::format("openssl returned no output for {}", key));
  return value;
}

}  // namespace

// This table drives the prompts, the completeness check and the generation, so a new row takes
// part in all three; the option names in configure_secrets' error are written out separately. The
// byte count is text because it goes straight to openssl: 32 bytes become 44 base64 characters, 16
// become 24.
const std::vector<GeneratedSecret>& generated_secrets() {
  static const std::vector<GeneratedSecret> kTable{
      {"TENANT_SETTINGS_ENCRYPTION_KEY", "32", &Options::tenant_encryption_key,
       "TENANT_SETTINGS_ENCRYPTION_KEY (base64 32-byte)"},
      {"TENANT_SETTINGS_ENCRYPTION_IV", "16", &Options::tenant_encryption_iv,
       "TENANT_SETTINGS_ENCRYPTION_IV (base64 16-byte)"},
      {"JWT_SECRET", "32", &Options::jwt_secret, "JWT_SECRET (base64 32-byte)"},
      {"JWT_REFRESH_SECRET", "32", &Options::jwt_refresh_secret, "JWT_REFRESH_SECRET (base64 32-byte)"},
  };
  return kTable;
}

// All four or none: one to three given values are refused. With none given and `ask` false nothing
// is recorded, which leaves the choice to generate_secrets.
Status configure_secrets(Session& s, bool ask) {
  size_t given = 0;
  for (const auto& g : generated_secrets()) given += (s.options.*g.option).empty() ? 0 : 1;
  if (given != 0 && given != generated_secrets().size()) {
    return fail(
        "existing secrets must be complete: provide all of --tenant-encryption-key, --tenant-encryption-iv, "
        "--jwt-secret, --jwt-refresh-secret (a previous installation has no empty secret)");
  }
  if (given == 0) {
    if (!ask) return {};
    auto entered = ask_existing_secrets(s);
    if (!entered) return entered.error();
    if (!*entered) return {};
  }
  std::vector<std::string> keys;
  for (const auto& g : generated_secrets()) {
    s.set_feature_env(g.key, s.options.*g.option);
    keys.emplace_back(g.key);
  }
  s.term.successf("Using the provided secrets: {} - the Generate secrets step will keep them.\n",
                  fmt::join(keys, ", "));
  return {};
}

// False means generate, true means all four options are now filled. A prompt that fails midway
// leaves the earlier answers in the options.
Result<bool> ask_existing_secrets(Session& s) {
  auto choice =
      s.term.select_option("Application secrets (tenant encryption & JWT):",
                           {kGenerate, "Enter existing secrets - reuse a database from a previous installation"});
  if (!choice) return choice.error();
  if (*choice == 0) return false;
  for (const auto& g : generated_secrets()) {
    if (Status st = s.term.fill_secret(s.options.*g.option, g.label); !st) return st.error();
  }
  return true;
}

Status ask_gateway_secret(Session& s, const std::map<std::string, std::string>* current, bool ask) {
  if (!s.options.gateway_shared_secret.empty()) return {};
  // Only the key's presence counts here. If it is there but empty, no question is asked and
  // setup_gateway_secret draws a value. A null `current` leads to the menu.
  if (!ask && current != nullptr && current->count(kGatewaySecretKey) != 0) return {};
  auto choice = s.term.select_option("Gateway shared secret (proxy <-> services X-Gateway-Token):",
                                     {kGenerate, "Enter an existing GATEWAY_SHARED_SECRET"});
  if (!choice) return choice.error();
  // The option stays empty, which setup_gateway_secret takes as leave to keep the value in .env or
  // draw one.
  if (*choice == 0) return {};
  return s.term.fill_secret(s.options.gateway_shared_secret, kGatewaySecretKey);
}

Status generate_secrets(Session& s) {
  auto current = read_env_values(s);
  if (!current) return current.error();
  const auto example = example_env_values(s);
  std::vector<std::string> keys;
  std::map<std::string, std::string> drawn;
  for (const auto& g : generated_secrets()) {
    auto it = current->find(g.key);
    auto placeholder = example.find(g.key);
    // A value equal to the template's counts as not set: if .env and the template both say
    // JWT_SECRET=abc, it is replaced. Anything else is kept, so a repeated run does not change
    // secrets already in use.
    bool needed = it == current->end() || it->second.empty() ||
                  (placeholder != example.end() && placeholder->second == it->second);
    if (!needed) continue;
    auto value = draw(s, {"-base64", g.bytes}, g.key);
    if (!value) return value.error();
    keys.emplace_back(g.key);
    drawn[g.key] = *value;
  }
  if (keys.empty()) {
    s.term.successf("All secrets already generated - keeping the existing values.\n");
    return {};
  }
  // Written together after every draw has succeeded, so a failure partway leaves .env as it was.
  if (Status st = update_env_values(s, keys, drawn); !st) return st;
  s.term.successf("Generated {} secret(s): {}.\n", keys.size(), fmt::join(keys, ", "));
  return {};
}

Status setup_gateway_secret(Session& s) {
  auto current = read_env_values(s);
  if (!current) return current.error();
  auto it = current->find(kGatewaySecretKey);
  const std::string existing = it == current->end() ? "" : it->second;
  // A provided value takes precedence over the one in .env and replaces it if they differ. If both
  // are empty a new one is drawn: 32 random bytes, written as 64 hex digits.
  std::string candidate = s.options.gateway_shared_secret.empty() ? existing : s.options.gateway_shared_secret;
  std::string message;
  if (candidate.empty()) {
    auto value = draw(s, {"-hex", "32"}, kGatewaySecretKey);
    if (!value) return value.error();
    candidate = *value;
    message = "Generated GATEWAY_SHARED_SECRET.\n";
  } else if (candidate == existing) {
    s.term.successf("GATEWAY_SHARED_SECRET already set - keeping the existing value.\n");
    return {};
  } else {
    message = "Using the provided GATEWAY_SHARED_SECRET.\n";
  }
  if (Status st = update_env_values(s, {kGatewaySecretKey}, {{kGatewaySecretKey, candidate}}); !st) return st;
  s.term.successf("{}", message);
  return {};
}

}  // namespace tandaru::installer
