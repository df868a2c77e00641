/*
 * Plans and runs a complete installation. The setup steps leave their answers in the Session, and
 * install_steps then reads the mode flags and feature keys there to decide what to run. Both lists
 * go through run_step in order, and the first error ends the run, except the one that hands over
 * to the domain update. The image sizes feed the disk space figures printed before each phase.
 */
#include "installer/modes/full_install.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>

#include "base/docker.hpp"
#include "base/fs.hpp"
#include "installer/core/session.hpp"
#include "installer/machine/port_reservation.hpp"
#include "installer/stack/external_services.hpp"
#include "installer/workdir/release_contract.hpp"
#include "installer/workdir/working_folder.hpp"

namespace tandaru::installer {

namespace {

using std::chrono::seconds;
namespace ansi = term::ansi;

// Adds up the optional images: 175 + 85 + 438 + 443 + 34 + 39 = 1214 MB, used as the most that
// external services can save.
int sum_image_sizes() {
  int sum = 0;
  for (const auto& [service, mb] : image_size_mb()) sum += mb;
  return sum;
}

}  // namespace

// Built on the first call and shared afterwards, so the returned reference stays valid. Lookups
// use the exact names that excluded_services returns.
const std::map<std::string, int>& image_size_mb() {
  static const std::map<std::string, int> kSizes{{"minio", 175},    {"minio-init", 85}, {"postgres", 438},
                                                 {"keycloak", 443}, {"mailpit", 34},    {"redis", 39}};
  return kSizes;
}

std::vector<Step> setup_steps(Session& s) {
  const StepOps& o = s.ops;
  // Read while the list is built, so the step label shows the range that applied before any setup
  // step ran.
  PortRange ports = td_port_range(s);
  return {
      make_step(s, "Check prerequisites (docker, harbor login)", seconds(15), o.prereqs_done, o.setup_prereqs),
      make_step(s, "Download release-tandaru-local", seconds(120), nullptr, o.download_source_code),
      make_step(s, "Setup features (storage, database, keycloak, smtp, redis)", seconds(0), nullptr,
                o.configure_features),
      make_step(s, "Register local domains in hosts file", seconds(10), o.hosts_entries_done, o.register_hosts_entries),
      make_step(s, "Setup local HTTPS (mkcert)", seconds(30), o.tls_setup_done, o.setup_local_tls),
      make_step(s, fmt::format("Reserve ports {}-{} (Windows)", ports.first, ports.last()), seconds(10),
                o.td_ports_reserved, o.reserve_td_ports),
  };
}

std::vector<Step> install_steps(Session& s) {
  const StepOps& o = s.ops;
  const ModeFlags& m = s.modes;
  std::vector<Step> steps;
  steps.push_back(
      make_step(s, "Stop old stack (same name, different folder)", seconds(15), o.old_stack_gone, o.stop_old_stack));
  // Only the error code counts here: an existing .env gives none and gets no copy step. The check
  // is made while planning, before any install step has run.
  std::error_code ec;
  (void)std::filesystem::status(fs::to_path(fs::join(s.workdir(), release::kEnvFile)), ec);
  if (ec) steps.push_back(make_step(s, "Copy .env.example to .env", seconds(0), nullptr, o.copy_env_file));
  steps.push_back(
      make_step(s, "Merge new keys from .env.example", seconds(0), o.env_example_merged, o.merge_env_example));
  steps.push_back(make_step(s, "Set TANDARU_VERSION from migrations", seconds(0), o.tandaru_version_current,
                            o.set_tandaru_version));
  // Placed after the copy and merge steps, so that the feature values go into a .env that already
  // exists.
  if (!s.feature_env_keys.empty()) {
    steps.push_back(make_step(s, "Apply features to .env", seconds(0), nullptr, o.apply_feature_env));
  }
  steps.push_back(make_step(s, "Check port conflicts", seconds(5), nullptr, o.check_ports));
  // A local database must be up before Init database and the schema loads. An external one gets no
  // start step and has pgvector set up after Init database instead.
  if (!m.database_external) steps.push_back(make_step(s, "Start postgres", seconds(60), nullptr, o.start_postgres));
  steps.push_back(make_step(s, "Build tools image", seconds(60), nullptr, o.build_tools_image));
  steps.push_back(make_step(s, "Init database", seconds(10), o.db_initialized, o.init_db));
  if (m.database_external) {
    steps.push_back(make_step(s, "Setup pgvector (external database)", seconds(10), nullptr, o.setup_pgvector));
  }
  steps.push_back(make_step(s, "Load public schema", seconds(60), nullptr, o.load_public_sql));
  steps.push_back(make_step(s, "Load camunda schema", seconds(30), nullptr, o.load_camunda_sql));
  steps.push_back(make_step(s, "Pull Image", seconds(600), nullptr, o.pull_image));

  // One list makes both the compose arguments and the step label, so the two cannot differ.
  // Keycloak is in it only when it runs locally.
  std::vector<std::string> services{release::kNginx};
  if (!m.keycloak_external) services.emplace_back(release::kKeycloak);
  services.emplace_back(release::kTools);
  std::vector<std::string> up{"compose", "up", "-d", "--force-recreate"};
  up.insert(up.end(), services.begin(), services.end());
  // The argument list is captured by value because the step runs after this function has returned.
  RunOp start = [up](Session& session) { return run_cmd(session, session.workdir(), docker::kProgram, up); };
  steps.push_back(make_step(s, fmt::format("Start {}", fmt::join(services, ", ")), seconds(60), nullptr, start));

  if (!m.keycloak_external || m.keycloak_script_setup) {
    steps.push_back(make_step(s, "Setup Keycloak", seconds(120), nullptr, o.setup_keycloak));
  }
  // Secrets and Keycloak values are settled before Start All, because containers take up changed
  // .env values only when they are recreated.
  steps.push_back(make_step(s, "Generate secrets (tenant encryption, JWT)", seconds(10), nullptr, o.generate_secrets));
  steps.push_back(make_step(s, "Gateway shared secret", seconds(5), nullptr, o.setup_gateway_secret));
  steps.push_back(make_step(s, "Update .env", seconds(0), nullptr, o.update_env_keycloak));
  // The stack counts as started once its services are up, not when compose
  // has returned: start_all itself stays as the maintenance modes use it.
  RunOp start_all_and_wait = [](Session& session) {
    if (Status st = session.ops.start_all(session); !st) return st;
    return session.ops.wait_healthy(session);
  };
  steps.push_back(make_step(s, "Start All", seconds(120), nullptr, start_all_and_wait));
  steps.push_back(make_step(s, "Summary", seconds(0), nullptr, o.print_build_summary));
  return steps;
}

Status run_build_tandaru(Session& s) {
  watch_interrupt(s);
  start_install_log(s);
  // A folder that the folder prompt will not replace is this run's from the
  // start; a prompted one is locked as soon as it is typed.
  if (s.dir_given || dir_problem(s, s.workdir())) {
    if (Status st = lock_working_folder(s); !st) return st;
  }
  Terminal& t = s.term;
  // With 1214 MB of optional images the line reads 7-8 GB, as 1214 / 1024 is 1 in whole numbers,
  // and the image range is 3455 to 4669 MB, shown as 3.4-4.6 GB.
  const int images = sum_image_sizes();
  auto header = [&t](const std::string& text) { t.write(t.paint(ansi::kCyan, text) + "\n"); };
  header(fmt::format(
      "Storage: at least {}-{} GB of free disk space is recommended depending on configuration (docker "
      "images {:.1f}-{:.1f} GB, volumes, and the downloaded code).",
      kRecommendedDiskGB - images / 1024, kRecommendedDiskGB, (kAllImagesMB - images) / 1024.0, kAllImagesMB / 1024.0));
  header(
      fmt::format("Time: a full install is estimated at {}-{} min depending on configuration; re-runs are much "
                  "faster (finished steps are skipped).",
                  kInstallMinutesMin, kInstallMinutesMax));
  if (auto abs = fs::absolute(s.workdir())) {
    header(fmt::format("Working folder: {} (pass --dir <folder> to override)", *abs));
  }

  // Taken before the setup phase, so the final build time includes the time spent on the
  // questions.
  const auto started = s.seams.now();
  std::vector<Step> setup = setup_steps(s);
  t.infof("Setup: {} steps - the answers here shape the install steps.\n", setup.size());
  const int setup_total = static_cast<int>(setup.size());
  for (int i = 0; i < setup_total; ++i) {
    Status st = run_step(s, i + 1, setup_total, setup[static_cast<size_t>(i)]);
    if (st) continue;
    // This error is a change of course, not a failure: the remaining setup steps and the whole
    // install phase are dropped, and the result is that of the domain update.
    if (st.error().is(kUpdateDomainRequested)) return s.ops.update_domain(s);
    return st;
  }

  std::vector<Step> install = install_steps(s);
  // For a fully local stack the estimates given in install_steps add up to 1155 s, a little over
  // 19 minutes.
  std::chrono::nanoseconds total_estimate{0};
  for (const auto& step : install) total_estimate += step.estimate;
  t.infof(
      "Install: {} steps for this configuration, estimated ~{} (depends on internet speed; SKIPs make it "
      "shorter).\n",
      install.size(), fmt_duration(total_estimate));

  // Starts from the full stack and subtracts the excluded services. With only postgres left out,
  // 4669 - 438 = 4231 MB is shown as ~4.1 GB, while the recommendation stays at 8 GB because 438 /
  // 1024 is 0 in whole numbers. A service without a table entry changes nothing.
  int pulled = kAllImagesMB;
  for (const auto& service : excluded_services(s.modes)) {
    auto it = image_size_mb().find(service);
    if (it != image_size_mb().end()) pulled -= it->second;
  }
  t.infof(
      "Storage: this configuration pulls ~{:.1f} GB of docker images (excluded external services are not pulled) - "
      "~{} GB free disk recommended.\n",
      pulled / 1024.0, kRecommendedDiskGB - (kAllImagesMB - pulled) / 1024);

  const int install_total = static_cast<int>(install.size());
  for (int i = 0; i < install_total; ++i) {
    Status st = run_step(s, i + 1, install_total, install[static_cast<size_t>(i)]);
    if (!st) return st;
  }
  t.write("\n" + t.paint(ansi::kGreen, "Total build time: " + fmt_duration(s.seams.now() - started)) + "\n");
  return {};
}

}  // namespace tandaru::installer
