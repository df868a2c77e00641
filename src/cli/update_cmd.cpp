#include <string>

#include "cli/commands.hpp"
#include "selfupdate/self_update.hpp"

namespace tandaru::cli {

namespace {

int run_update_command(Invocation& inv, const std::string& version) {
  AppContext& ctx = inv.ctx;
  Status status;
  if (auto base = selfupdate::update_base_url(ctx.settings)) {
    selfupdate::UpdateOptions options;
    options.base_url = *base;
    options.version = version;
    options.force = inv.flag_bool("force");
    options.platform = selfupdate::build_platform();
    status = selfupdate::run_update(options, *ctx.out);
  } else {
    status = base.error();
  }
  if (status) return 0;

  std::string installer = ctx.settings.get("installer_url");
  while (!installer.empty() && installer.back() == '/') installer.pop_back();
  *ctx.out << "❌ " << status.error().message() << "\n"
           << "\n"
           << "💡 Or reinstall with the installer:\n"
           << "   irm " << installer << "/install.ps1 | iex\n";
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
                                          "  tandaru update --force # Re-download even if already latest");
  update->add_bool_flag("force", "Force update even if already latest version", FlagScope::kLocal, 'f');
  std::string version(build.version);
  update->handler = [version](Invocation& inv) { return run_update_command(inv, version); };
  return update;
}

}  // namespace tandaru::cli
