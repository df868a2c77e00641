/*
 * Gathers five realm values and gets them into .env. For an external server,
 * apply_external_keycloak normalises the address, checks the connection and then asks either for
 * an admin login or for the realm values themselves. setup_keycloak runs the script and reads the
 * values from its output. Both routes meet in the session's keycloak_details, which
 * update_env_keycloak requires to be complete before it writes, so it has to come last.
 */
#include "installer/stack/keycloak.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/docker.hpp"
#include "base/text.hpp"
#include "installer/core/session.hpp"
#include "installer/machine/prereqs.hpp"
#include "installer/stack/external_services.hpp"
#include "installer/workdir/env_file.hpp"
#include "installer/workdir/release_contract.hpp"

namespace tandaru::installer {

namespace {

constexpr const char* kUrlKey = "KEYCLOAK_URL";
constexpr const char* kAdminUserKey = "KEYCLOAK_ADMIN_USER";
constexpr const char* kAdminPasswordKey = "KEYCLOAK_ADMIN_PASSWORD";
constexpr const char* kOwnerEmailKey = "PLATFORM_OWNER_EMAIL";
constexpr const char* kOwnerPasswordKey = "PLATFORM_OWNER_PASSWORD";
constexpr const char* kMasked = "********";

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Copies the part out, since libcurl allocates the string and wants it back through curl_free.
// With flags 0 a port that was not typed is reported as absent rather than filled in, which
// parse_keycloak_url relies on.
std::optional<std::string> url_part(CURLU* url, CURLUPart what) {
  char* value = nullptr;
  if (curl_url_get(url, what, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// The value of `line` (trimmed) when it reads "<key>=value".
std::optional<std::string_view> value_of(std::string_view trimmed, std::string_view key) {
  // The "=" must follow the key directly, so KEYCLOAK_CLIENT does not match a
  // KEYCLOAK_CLIENT_SECRET line. "KEY=" yields an empty value, not nullopt. The result is a view
  // into `trimmed` and must not outlive it.
  if (trimmed.size() <= key.size() || trimmed.substr(0, key.size()) != key || trimmed[key.size()] != '=') {
    return std::nullopt;
  }
  return trimmed.substr(key.size() + 1);
}

// Decides what mask_setup_line hides: another secret printed by the script would appear on the
// terminal unless its key is added here.
const std::vector<std::string>& secret_keys() {
  static const std::vector<std::string> kKeys{"KEYCLOAK_CLIENT_SECRET", "INTEGRATION_AUTH_CLIENT_SECRET",
                                              kOwnerPasswordKey};
  return kKeys;
}

}  // namespace

// The order is relied on: collect_keycloak_manual_inputs pairs its prompts with these keys by
// index.
const std::vector<std::string>& realm_keys() {
  static const std::vector<std::string> kKeys{"KEYCLOAK_REALM", "KEYCLOAK_CLIENT", "KEYCLOAK_CLIENT_SECRET",
                                              "INTEGRATION_AUTH_CLIENT_ID", "INTEGRATION_AUTH_CLIENT_SECRET"};
  return kKeys;
}

Result<KeycloakUrl> parse_keycloak_url(const std::string& typed) {
  std::string norm = text::trim_space(typed);
  // "http://" alone keeps its slashes: without them it would read as a host.
  const bool scheme_only = norm.size() >= 3 && norm.compare(norm.size() - 3, 3, "://") == 0;
  if (!scheme_only && !norm.empty() && norm.back() == '/') norm.pop_back();
  if (norm.find("://") == std::string::npos) norm = "http://" + norm;
  auto invalid = [&norm] { return Error(fmt::format("invalid Keycloak URL {}", text::quote(norm))); };

  UrlHandle url(curl_url(), curl_url_cleanup);
  // The flag lets libcurl accept schemes it has no protocol support for; without it such a URL
  // would be rejected here.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, norm.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return invalid();
  }
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  if (!scheme || !host) return invalid();
  std::string name = *host;
  // An IPv6 host comes back in brackets; "[::1]" becomes "::1" before it is joined with the port
  // and compared with this machine's names.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) return invalid();
  auto port = url_part(url.get(), CURLUPART_PORT);

  KeycloakUrl result;
  result.url = norm;
  // A typed port wins; otherwise https gives 443 and every other scheme 80.
  result.dial = join_host_port(name, port ? *port : (*scheme == "https" ? "443" : "80"));
  const std::string mapped = container_host(name);
  if (mapped == name) {
    result.container = norm;
    return result;
  }
  result.container = *scheme + "://" + mapped + (port ? ":" + *port : "");
  // The path as typed: the parser reports "/" for a URL without one.
  const size_t authority = norm.find("://") + 3;
  const size_t after = norm.find_first_of("/?#", authority);
  if (after != std::string::npos && norm[after] == '/') {
    if (auto path = url_part(url.get(), CURLUPART_PATH)) result.container += *path;
  }
  // libcurl returns the query without its "?", so it is put back.
  if (auto query = url_part(url.get(), CURLUPART_QUERY)) result.container += "?" + *query;
  return result;
}

Status resolve_keycloak_setup(Session& s) {
  const std::string& given = s.options.keycloak_setup;
  if (!given.empty()) {
    // Case is ignored for the comparison, while the error quotes the option as it was typed.
    const std::string mode = text::ascii_lower(given);
    if (mode != "script" && mode != "manual") {
      return fail(fmt::format("--keycloak-setup must be \"script\" or \"manual\", got {}", text::quote(given)));
    }
    s.modes.keycloak_script_setup = mode == "script";
    return {};
  }
  auto choice = s.term.select_option(
      "Keycloak provisioning:",
      {"Auto - create realm & clients via setup script (default)", "Manual - type existing realm/client values"});
  if (!choice) return choice.error();
  s.modes.keycloak_script_setup = *choice == 0;
  return {};
}

Status collect_keycloak_manual_inputs(Session& s) {
  // One prompt per realm key, in key order; no default means a secret.
  struct Ask {
    const char* label;
    const char* def;
    std::string Options::*field;
  };
  static const Ask kAsks[] = {{"Keycloak realm", "tandaru", &Options::keycloak_realm},
                              {"Keycloak client id", "onprem", &Options::keycloak_client},
                              {"Keycloak client secret", nullptr, &Options::keycloak_client_secret},
                              {"Integration client id", "integration", &Options::keycloak_integration_client_id},
                              {"Integration client secret", nullptr, &Options::keycloak_integration_client_secret}};
  for (const Ask& a : kAsks) {
    std::string& value = s.options.*a.field;
    Status st = a.def != nullptr ? s.term.fill_with_default(value, a.label, a.def) : s.term.fill_secret(value, a.label);
    if (!st) return st;
  }
  // Row i of kAsks must belong to key i: row 2, for instance, fills KEYCLOAK_CLIENT_SECRET. The
  // copy runs after the last prompt, so a failed prompt leaves keycloak_details untouched, though
  // earlier answers stay in the options.
  for (size_t i = 0; i < realm_keys().size(); ++i) s.keycloak_details[realm_keys()[i]] = s.options.*kAsks[i].field;
  return {};
}

Status apply_external_keycloak(Session& s) {
  Options& o = s.options;
  if (Status st = s.term.fill_required(o.keycloak_url, "Keycloak URL (e.g. https://sso.example.com)"); !st) return st;
  auto url = parse_keycloak_url(o.keycloak_url);
  if (!url) return url.error();
  o.keycloak_url = url->url;
  s.keycloak_url_for_containers = url->container;
  // Checked before the provisioning questions, so a failed check ends the set-up before any login
  // is asked for.
  if (Status st = check_connection(s, url->dial); !st) return st;
  if (url->container != url->url) {
    s.term.infof("URL {} is this machine - containers will reach it as {}.\n", url->url, url->container);
  }
  if (Status st = resolve_keycloak_setup(s); !st) return st;
  if (s.modes.keycloak_script_setup) {
    if (Status st = s.term.fill_with_default(o.keycloak_admin_user, "Keycloak admin username", "admin"); !st) return st;
    if (Status st = s.term.fill_secret(o.keycloak_admin_password, "Keycloak admin password"); !st) return st;
  } else if (Status st = collect_keycloak_manual_inputs(s); !st) {
    return st;
  }
  // The container form is recorded, not the typed address, because "localhost" inside a container
  // means the container itself. The admin values are recorded in manual mode too, where they hold
  // whatever the options contain, possibly nothing.
  s.set_feature_env(kUrlKey, s.keycloak_url_for_containers);
  s.set_feature_env(kAdminUserKey, o.keycloak_admin_user);
  s.set_feature_env(kAdminPasswordKey, o.keycloak_admin_password);
  s.term.successf("Keycloak set to external {} ({}) - the local keycloak container will not be started.\n",
                  o.keycloak_url,
                  s.modes.keycloak_script_setup ? "realm & clients will be provisioned by setup-keycloak.sh"
                                                : "realm & clients taken from your input");
  return {};
}

// A last line without a newline is still read, and one that matches no known key is ignored. It
// needs the raw output: after mask_setup_line the secrets would be read as asterisks.
SetupOutput parse_setup_output(std::string_view out) {
  SetupOutput result;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    const std::string line = text::trim_space(out.substr(start, end - start));
    start = end + 1;
    for (const auto& key : realm_keys()) {
      if (auto v = value_of(line, key)) result.realm[key] = std::string(*v);
    }
    if (auto v = value_of(line, kOwnerEmailKey)) result.owner_email = std::string(*v);
    if (auto v = value_of(line, kOwnerPasswordKey)) result.owner_password = std::string(*v);
  }
  return result;
}

std::string mask_setup_line(std::string_view line) {
  const std::string trimmed = text::trim_space(line);
  for (const auto& key : secret_keys()) {
    if (!value_of(trimmed, key)) continue;
    // Keys contain no "=", so the first one in the untrimmed line ends the key. Indentation and
    // the final newline survive: "  KEYCLOAK_CLIENT_SECRET=abc" is shown as "
    // KEYCLOAK_CLIENT_SECRET=********".
    const size_t eq = line.find('=');
    return std::string(line.substr(0, eq + 1)) + kMasked + (line.back() == '\n' ? "\n" : "");
  }
  return std::string(line);
}

bool plain_email_address(std::string_view address) {
  if (address.empty() || address.front() == '-') return false;
  if (std::count(address.begin(), address.end(), '@') != 1) return false;
  // Taking unsigned char keeps bytes from 0x80 up from turning negative where char is signed,
  // which would count them as control characters.
  return std::none_of(address.begin(), address.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

Status setup_keycloak(Session& s) {
  std::string email = harbor_user_email(s);
  // An unusable address only costs the platform owner: the realm is still set up, and the script
  // runs without --owner-email, just as when there is no address.
  if (!email.empty() && !plain_email_address(email)) {
    s.term.warnf("The {} account email {} is not a plain address - skipping the Keycloak platform owner.\n",
                 registry_host(s), text::quote(email));
    email.clear();
  }
  std::vector<std::string> args{"compose", "exec", "-T"};
  EnvMap env;
  if (s.modes.keycloak_external) {
    args.insert(args.end(), {"-e", std::string(kUrlKey) + "=" + s.keycloak_url_for_containers, "-e",
                             std::string(kAdminUserKey) + "=" + s.options.keycloak_admin_user});
    // The password's value goes into the process environment and not into the argument list, where
    // the URL and user name are written out in full.
    const auto pass = docker::pass_env(kAdminPasswordKey);
    args.insert(args.end(), pass.begin(), pass.end());
    env[kAdminPasswordKey] = s.options.keycloak_admin_password;
  } else {
    args.insert(args.end(), {"-e", std::string(kUrlKey) + "=" + release::kKeycloakInternalUrl});
  }
  args.insert(args.end(), {release::kTools, "bash", release::kSetupKeycloakScript});
  if (!email.empty()) args.insert(args.end(), {"--owner-email", email});

  // Masking applies only to what is shown; run.out keeps the real values for parse_setup_output.
  auto run = docker::run_shown(s.runner(), s.workdir(), docker::kProgram, args, env,
                               [&s](std::string_view line) { s.term.write(mask_setup_line(line)); });
  SetupOutput output = parse_setup_output(run.out);
  // A script that created the owner and failed afterwards still printed the
  // password: it is kept for the way out, as no later run can see it.
  if (output.owner_email) s.platform_owner->set_email(std::move(*output.owner_email));
  if (output.owner_password) s.platform_owner->set_password(std::move(*output.owner_password));
  if (!run.status) return run.status;
  // Reached only after a successful run, so a failed one changes no realm value. Keys the script
  // did not print keep what they had.
  for (auto& [key, value] : output.realm) s.keycloak_details[key] = std::move(value);
  return {};
}

// All five values must be present and non-empty before anything is written; the first gap in key
// order ends the step with .env unchanged.
Status update_env_keycloak(Session& s) {
  EnvValues values;
  for (const auto& key : realm_keys()) {
    auto it = s.keycloak_details.find(key);
    if (it == s.keycloak_details.end() || it->second.empty()) {
      return fail(fmt::format("setup-keycloak.sh output does not contain {}", key));
    }
    values[key] = it->second;
  }
  return update_env_values(s, realm_keys(), values);
}

}  // namespace tandaru::installer
