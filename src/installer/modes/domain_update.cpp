/*
 * Moves an existing installation to a new public domain served over https. All input is collected
 * and validated first, and an external SSO host is probed, so a bad value ends the run before the
 * steps start. The steps then rewrite .env, strip extra_hosts from the compose file, restart the
 * stack, sync Keycloak and print the result. The answers travel from DomainInputs into an ordered
 * set of .env changes, in which an empty optional domain means "leave the key alone".
 */
#include "installer/modes/domain_update.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "installer/core/options.hpp"
#include "installer/core/session.hpp"
#include "installer/machine/hosts_file.hpp"
#include "installer/machine/local_tls.hpp"
#include "installer/modes/maintenance.hpp"
#include "installer/stack/external_services.hpp"
#include "installer/stack/features.hpp"
#include "installer/stack/summary.hpp"
#include "installer/workdir/backups.hpp"
#include "installer/workdir/compose_edits.hpp"
#include "installer/workdir/release_contract.hpp"

namespace tandaru::installer {

namespace {

using std::chrono::seconds;

// The new .env values of the domain update, in writing order.
struct EnvChanges {
  // Holds the order that the map is not relied on for. Every key listed here must also have an
  // entry in `values`; going through set() keeps the two in step.
  std::vector<std::string> keys;
  EnvValues values;
  void set(const std::string& key, const std::string& value) {
    keys.push_back(key);
    values[key] = value;
  }
};

// Step "Update .env (domain & origins)": the domain keys, plus the values a
// public domain no longer works with, and local HTTPS switched off.
Status update_env_for_domain(Session& s, const EnvValues& current, EnvChanges changes) {
  // The decisions rest on `current`, the values read before the update, and each key is added only
  // when its old value calls for it. `changes` is taken by value because it is extended here while
  // the caller's copy is const.
  if (!value_in(current, "TD_PORT_PROXY_HTTP").empty()) changes.set("TD_PORT_PROXY_HTTP", "");
  if (value_in(current, "NGINX_PUBLIC_TARGET") == "443") changes.set("NGINX_PUBLIC_TARGET", "80");
  if (!s.modes.storage_external && value_in(current, "MINIO_USE_SSL") == "true") changes.set("MINIO_USE_SSL", "false");
  // Failing to switch off either local HTTPS file only warns, and .env is still written; the
  // result of that write alone decides the step.
  if (Status st = disable_local_tls_conf(s); !st) {
    s.term.warnf("Could not disable {}: {} - rename it manually.\n", release::kNginxTlsConf, st.error().message());
  }
  if (Status st = disable_local_tls_override(s); !st) {
    s.term.warnf("Could not disable {}: {} - rename it manually.\n", release::kComposeOverride, st.error().message());
  }
  return update_env_values(s, changes.keys, changes.values);
}

}  // namespace

// `option` only names the value in the message. Typed answers pass through here as well as
// command-line values, so a prompt is held to the same rule as the flag.
Status validate_bare_host(const std::string& option, const std::string& value) {
  if (value.empty()) return Error(fmt::format("{} cannot be empty", option));
  // A host name holds no "/", ":" or blank, nor anything else that .env or
  // compose interpolation would read specially.
  if (!text::is_host_name(value)) {
    return Error(
        fmt::format("{} must be a bare host (no scheme, port, path, or spaces), got {}", option, text::quote(value)));
  }
  return {};
}

Result<std::string> resolve_port_suffix(const std::string& value) {
  if (value.empty() || value == "none") return std::string();
  std::int64_t port = 0;
  // Only plain digits pass, so a sign or a blank is refused before the range test: "8443" becomes
  // ":8443", "none" and an empty value become an empty suffix, and "70000" is an error.
  const bool digits = std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || !text::parse_int(value, &port) || port < 1 || port > 65535) {
    return Error(fmt::format("--port must be a port number or \"none\", got {}", text::quote(value)));
  }
  return ":" + value;
}

// Changes no file. The main domain must be settled before the MinIO one, whose default is derived
// from it: "example.org" offers "minio.example.org". A domain left empty in the result tells
// run_update_domain not to write that key.
Result<DomainInputs> resolve_domain_inputs(Session& s, const EnvValues& values) {
  Terminal& t = s.term;
  const Options& o = s.options;
  const std::string scheme = value_in(values, "PUBLIC_SCHEME");
  const std::string suffix = value_in(values, "PUBLIC_PORT_SUFFIX");
  t.infof("Current domain configuration (from .env):\n");
  t.infof("  Main domain : {}\n", value_in(values, "NGINX_DOMAIN"));
  t.infof("  Scheme/port : {} / {}\n", scheme.empty() ? "http" : scheme, suffix.empty() ? "(none)" : suffix);
  t.infof("  MinIO       : {}{}\n", value_in(values, "MINIO_DOMAIN"),
          s.modes.storage_external ? " (storage external - tidak diubah)" : "");
  t.infof("  SSO         : {}{}\n", value_in(values, "SSO_DOMAIN"),
          s.modes.keycloak_external ? " (keycloak external - tetap, kecuali --sso-domain)" : "");
  t.infof("The new domain will be served as https (production) - scheme is not asked.\n");

  DomainInputs in;
  in.main_domain = o.domain;
  if (Status st =
          t.fill_with_default(in.main_domain, fmt::format("New main domain (bare host, e.g. {})", kExampleDomain),
                              value_in(values, "NGINX_DOMAIN"));
      !st) {
    return st.error();
  }
  if (Status st = validate_bare_host("--domain", in.main_domain); !st) return st.error();

  auto suffix_given = resolve_port_suffix(o.port);
  if (!suffix_given) return suffix_given.error();
  in.port_suffix = *suffix_given;

  // With external storage `in.minio_domain` stays empty even if --minio-domain was given, which
  // keeps MINIO_DOMAIN out of the .env changes.
  if (s.modes.storage_external) {
    if (!o.minio_domain.empty()) {
      t.warnf("--minio-domain is ignored: storage is external, MINIO_DOMAIN is left untouched.\n");
    }
    t.infof("Storage is external - MINIO_DOMAIN stays as it is.\n");
  } else {
    in.minio_domain = o.minio_domain;
    if (Status st = t.fill_with_default(in.minio_domain, "MinIO domain", "minio." + in.main_domain); !st) {
      return st.error();
    }
    if (Status st = validate_bare_host("--minio-domain", in.minio_domain); !st) return st.error();
  }

  // The SSO domain is never asked for; without the option it stays empty and the current
  // SSO_DOMAIN is kept.
  if (!o.sso_domain.empty()) {
    if (Status st = validate_bare_host("--sso-domain", o.sso_domain); !st) return st.error();
    in.sso_domain = o.sso_domain;
  }
  return in;
}

// The two kinds of failure differ: a compose file that cannot be read gives a warning and a
// successful step, while a failed backup or write is returned as an error naming the stage.
Status strip_compose_extra_hosts(Session& s) {
  const char* name = release::kComposeFile;
  const std::string path = fs::join(s.workdir(), name);
  auto text = fs::read_file(path);
  if (!text) {
    s.term.warnf("Could not read {}: {} - remove the extra_hosts entries manually.\n", name, text.error().message());
    return {};
  }
  ExtraHostsRemoved stripped = remove_extra_hosts_blocks(*text);
  // With nothing to remove the function returns before the replacement, so running the update
  // again does not rewrite the file or pile up backups.
  if (stripped.blocks == 0) {
    s.term.infof("No extra_hosts entries in {} - nothing to remove.\n", name);
    return {};
  }
  BackupOutcome replaced = replace_with_backup_file(path, stripped.text, s.seams.wall_now());
  if (replaced.failed) {
    const Error& why = replaced.failed->error;
    switch (replaced.failed->stage) {
      case BackupStage::kPickName:
        return why.context(fmt::format("could not pick a backup name for {}", name));
      case BackupStage::kBackup:
        return why.context(fmt::format("could not back up {}", name));
      case BackupStage::kWrite:
        return why.context(fmt::format("could not write {}", name));
    }
  }
  s.term.successf("Removed {} extra_hosts block(s) from {}.\n", stripped.blocks, name);
  return {};
}

// Returns nothing on purpose of its callers: a missing script or a failed run ends in warnings
// with advice, since .env and the stack have already been changed by then.
void sync_web_origins(Session& s) {
  const char* script = release::kUpdateWebOriginsScript;
  if (!fs::exists(fs::join(s.workdir(), script))) {
    s.term.warnf(
        "The code in this folder does not ship {} - re-run build-tandaru to refresh the code, then sync Keycloak "
        "manually.\n",
        script);
    return;
  }
  Status st =
      run_cmd(s, s.workdir(), docker::kProgram, {"compose", "run", "--rm", "-T", release::kTools, "bash", script});
  if (st) return;
  s.term.warnf("Keycloak web-origins sync failed: {}\n", st.error().message());
  s.term.warnf("Fix the cause (e.g. Keycloak admin credentials), then run it manually:\n");
  s.term.warnf("    docker compose run --rm tools bash {}\n", script);
}

void print_domain_summary(Session& s) {
  const std::string app = env_origin(s, "APP_ORIGIN", "");
  s.term.write("\n");
  summary_row(s, "App", app);
  summary_row(s, "Admin Console", app + "/admin");
  // The inner lookup is evaluated first and handed over as the fallback: SSO_ORIGIN stands behind
  // VITE_KEYCLOAK_URL, and STORAGE_URL_PREFIX behind MINIO_ORIGIN in the row below.
  summary_row(s, "SSO", env_origin(s, "VITE_KEYCLOAK_URL", env_origin(s, "SSO_ORIGIN", "")));
  summary_row(s, "Minio", env_origin(s, "MINIO_ORIGIN", env_origin(s, "STORAGE_URL_PREFIX", "")));
  s.term.write("\n");
  s.term.infof("Make sure the domains above resolve to this machine (DNS or hosts file).\n");
  // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
  // test.
  if (app.rfind("https://", 0) == 0) {
    s.term.infof(
        "HTTPS: nginx itself listens on plain HTTP (port {}) - terminate TLS in front of it (load balancer / reverse "
        "proxy).\n",
        env_value(s, "TD_PORT_NGINX", "8100"));
  }
}

Status run_update_domain(Session& s) {
  auto mode = start_mode(s);
  if (!mode) return mode.error();
  const EnvValues& current = mode->env;
  // Without NGINX_DOMAIN the .env has an older layout in which the keys written below would not
  // replace the old settings, so the mode stops before asking anything.
  if (value_in(current, "NGINX_DOMAIN").empty()) {
    return Error(
        "this installation predates the domain-based .env (NGINX_DOMAIN missing) - re-run a full build with the latest "
        "code first");
  }
  if (Status st = apply_existing_details(s, current); !st) return st;
  auto in = resolve_domain_inputs(s, current);
  if (!in) return in.error();
  // The external SSO host is contacted on port 443 before any step runs, so an unreachable one
  // leaves .env, the compose file and the stack as they were.
  if (!in->sso_domain.empty()) {
    if (Status st = check_connection(s, join_host_port(in->sso_domain, "443")); !st) return st;
    s.term.warnf("SSO_DOMAIN will point at external https://{} - the realm & clients must already exist there.\n",
                 in->sso_domain);
  }

  EnvChanges changes;
  changes.set("NGINX_DOMAIN", in->main_domain);
  if (!in->minio_domain.empty()) changes.set("MINIO_DOMAIN", in->minio_domain);
  changes.set("PUBLIC_SCHEME", "https");
  // Written even when empty, so that a suffix from the old address is cleared. With --port 8443
  // the new value is ":8443".
  changes.set("PUBLIC_PORT_SUFFIX", in->port_suffix);
  // Must go along with the https scheme: browsers block plain ws connections from a page loaded
  // over https.
  changes.set("WS_SCHEME", "wss");
  if (!in->sso_domain.empty()) changes.set("SSO_DOMAIN", in->sso_domain);

  const RunOp update_env = [current, changes](Session& session) {
    return update_env_for_domain(session, current, changes);
  };
  // Wraps the sync in a step that reports success whatever happened, so a Keycloak problem does
  // not fail the whole domain update.
  const RunOp sync = [](Session& session) -> Status {
    sync_web_origins(session);
    return {};
  };
  const RunOp summary = [](Session& session) -> Status {
    print_domain_summary(session);
    return {};
  };
  // The order is essential: .env and the compose file must be changed before the restart for the
  // containers to start with the new values, and the sync and the summary come after it because
  // they work from the updated configuration.
  const std::vector<Step> steps{
      make_step(s, "Update .env (domain & origins)", seconds(0), nullptr, update_env),
      make_step(s, "Remove extra_hosts from docker-compose.yml", seconds(0), nullptr, strip_compose_extra_hosts),
      make_step(s, "Restart stack with the new domain", seconds(120), nullptr, s.ops.start_all),
      make_step(s, "Sync Keycloak web-origins", seconds(60), nullptr, sync),
      make_step(s, "Summary", seconds(0), nullptr, summary),
  };
  if (Status st = run_mode_steps(s, "Update domain", steps); !st) return st;
  s.term.successf("Domain updated in {}.\n", fmt_duration(s.seams.now() - mode->started));
  return {};
}

}  // namespace tandaru::installer
