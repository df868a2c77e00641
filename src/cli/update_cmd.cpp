/*
 * Implements `update`, which either replaces the running binary or, with --check, only tells
 * whether the published build differs. Both paths fill an UpdateOptions from the configured base
 * URL, the version of this build and its platform, and hand it to selfupdate. The outcome reaches
 * scripts through the exit status, and error messages go to standard output.
 */
#include <string>

#include "base/progress.hpp"
#include "cli/commands.hpp"
#include "selfupdate/self_update.hpp"

namespace tandaru::cli {

namespace {

// `update --check` ends with this status when the published build differs.
constexpr int kUpdateAvailableExitCode = 3;

int run_update_check(Invocation& inv, const std::string& version) {
  AppContext& ctx = inv.ctx;
  auto base = selfupdate::update_base_url(ctx.settings);
  if (!base) {
    *ctx.out << "❌ " << base.error().message() << "\n";
    return 1;
  }
  selfupdate::UpdateOptions options;
  options.base_url = *base;
  options.version = version;
  options.platform = selfupdate::build_platform();
  auto differs = selfupdate::check_update(options, *ctx.out);
  // Two tests are needed: an empty result means the check itself failed, while a result holding
  // false means there is nothing to update. Reading *differs before this test would be wrong after
  // a failure.
  if (!differs) {
    *ctx.out << "❌ " << differs.error().message() << "\n";
    return 1;
  }
  return *differs ? kUpdateAvailableExitCode : 0;
}

int run_update_command(Invocation& inv, const std::string& version) {
  AppContext& ctx = inv.ctx;
  if (inv.flag_bool("check")) return run_update_check(inv, version);
  // Takes the outcome of the URL lookup or of the update, so one failure branch below serves both.
  Status status;
  auto base = selfupdate::update_base_url(ctx.settings);
  if (base) {
    selfupdate::UpdateOptions options;
    options.base_url = *base;
    options.version = version;
    options.force = inv.flag_bool("force");
    options.platform = selfupdate::build_platform();
    // Drawn on standard error, apart from the messages run_update writes to ctx.out.
    ProgressLine line(*ctx.err, ctx.progress, selfupdate::asset_name(options.platform));
    options.progress = line.callback();
    // Captures line by reference, so line has to live until run_update has returned; both stay
    // inside this block for that reason.
    options.progress_done = [&line] { line.finish(); };
    status = selfupdate::run_update(options, *ctx.out);
  } else {
    status = base.error();
  }
  // Everything after this line handles failure. base may hold an error there, so *base is read
  // only when the lookup succeeded, and the hint otherwise gets an empty string.
  if (status) return 0;

  *ctx.out << "❌ " << status.error().message() << "\n"
           << selfupdate::reinstall_hint(selfupdate::build_platform(), ctx.settings.get("installer_url"),
                                         base ? *base : std::string());
  return 1;
}

}  // namespace

std::unique_ptr<Command> make_update_command(const BuildInfo& build) {
  auto update = std::make_unique<Command>("update", "Update Tandaru CLI to the latest version",
                                          "Update Tandaru CLI binary to the latest available version.\n"
                                          "The running binary is replaced in place with the published build, verified\n"
                                          "against checksums.txt.\n"
                                          "\n"
                                          "Examples:\n"
                                          "  tandaru update         # Check and update to latest version\n"
                                          "  tandaru update --force # Re-download even if already latest\n"
                                          "  tandaru update --check # Only tell whether a newer build is published\n"
                                          "\n"
                                          "With --check nothing but checksums.txt is downloaded and nothing changes;\n"
                                          "the exit status is 0 when up to date, 3 when an update is available and 1\n"
                                          "when the check failed.\n"
                                          "\n"
                                          "On a terminal the download shows a live progress line on stderr (not with\n"
                                          "NO_COLOR or TERM=dumb).");
  update->add_bool_flag("force", "Force update even if already latest version", FlagScope::kLocal, 'f');
  update->add_bool_flag("check", "Only check: exit 0 when up to date, 3 when an update is available");
  // The handler captures this string by value, because it runs long after this function has
  // returned.
  std::string version(build.version);
  update->handler = [version](Invocation& inv) { return run_update_command(inv, version); };
  return update;
}

}  // namespace tandaru::cli
