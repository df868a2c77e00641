/*
 * Builds the `deployment` branch of the command tree and connects its two sub-commands to
 * DeploymentManager. Each handler creates a manager from the invocation's context, makes one call
 * on it and turns a failure into a single "❌" line on standard output and exit status 1. The group
 * itself has no handler, so it prints its help. The help of `init` is put together only when
 * shown, because it names the configured repository.
 */
#include <fmt/format.h>

#include "cli/commands.hpp"
#include "deployment/deployment_manager.hpp"
#include "deployment/onboarding.hpp"

namespace tandaru::cli {

namespace {

// Ends with an empty line because the note about repository access is appended directly after it.
constexpr const char* kInitLong =
    "Initialize deployment configuration by cloning template from GitLab and generating docker-compose files.\n"
    "\n"
    "This command will:\n"
    "  1. Clone/pull the on-premises deployment template to ~/.tandaru/deployment/index\n"
    "  2. Ask for client code and base domain\n"
    "  3. Generate docker-compose.yml and nginx/default.conf with the configuration\n"
    "\n"
    "The generated files will be placed in the current folder; an existing file that differs is kept as\n"
    "<name>.backup-<YYYYMMDD-HHMMSS> beside it\n"
    "\n";

constexpr const char* kBuildLong =
    "Build docker images based on the configuration file and optionally push them to registry.\n"
    "\n"
    "The configuration file should contain:\n"
    "  - client_name: The client name for image tagging\n"
    "  - image_docker_repository: Docker repository URL\n"
    "  - builds: Array of build configurations\n"
    "\n"
    "Each build configuration contains:\n"
    "  - project_path: Path to clone/pull the project\n"
    "  - repository_url: Git repository URL\n"
    "  - image_suffix: Suffix for the docker image name\n"
    "  - build_script: Command to run before docker build\n"
    "  - dockerfile_path: Path to Dockerfile\n"
    "\n"
    "Example:\n"
    "  tandaru deployment build projects.json\n"
    "  tandaru deployment build projects.json --skip-push\n"
    "  tandaru deployment build projects.json --suffix frontend\n"
    "  tandaru deployment build projects.json --fromtag 2026.05.4.1\n"
    "  tandaru deployment build projects.json --newtag 2026.05.4.2\n"
    "  tandaru deployment build projects.json --fromtag 2026.05.4.1 --newtag 2026.05.4.2";

// The repository setting is checked before a manager is created, so a missing value is reported
// before any work starts. Only the presence of the value matters here; it is not handed on.
int run_init(Invocation& inv) {
  auto& out = *inv.ctx.out;
  auto url = inv.ctx.settings.require("deployment_repo");
  if (!url) {
    out << "❌ Failed to initialize deployment: " << url.error().message() << "\n";
    return 1;
  }
  auto manager = deployment::DeploymentManager::from_context(inv.ctx);
  if (auto st = manager.init(); !st) {
    out << "❌ Failed to initialize deployment: " << st.error().message() << "\n";
    return 1;
  }
  return 0;
}

int run_build(Invocation& inv) {
  deployment::BuildRequest req;
  // The argument rule `exactly(1)` on the command guarantees this element, as the count is checked
  // before the handler runs. If that rule were loosened, `at` would throw instead of reading past
  // the end.
  req.config_path = inv.args.at(0);
  req.skip_push = inv.flag_bool("skip-push");
  // These three options are registered without a default, so one left out arrives as an empty
  // string, the same as one given an empty value.
  req.suffix = inv.flag("suffix");
  req.from_tag = inv.flag("fromtag");
  req.new_tag = inv.flag("newtag");
  auto manager = deployment::DeploymentManager::from_context(inv.ctx);
  if (auto st = manager.build(req); !st) {
    *inv.ctx.out << "❌ Build failed: " << st.error().message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

std::unique_ptr<Command> make_deployment_command(const Settings& settings) {
  auto group =
      std::make_unique<Command>("deployment", "Manage deployment operations",
                                "Manage deployment operations including initialization and building docker images.");

  auto init = std::make_unique<Command>("init", "Initialize deployment configuration");
  // Captures a copy of the settings, since the reference passed to the factory may no longer be
  // valid when help is shown. The lookup happens inside the lambda, so building the tree does not
  // read the setting. The same value fills both places in the note: whole, and reduced to its host
  // for the SSH key hint.
  init->long_help_source = [settings] {
    const std::string repo = settings.get("deployment_repo");
    return fmt::format("{}Note: You must have access to {}\nMake sure you have configured SSH key for {}\n", kInitLong,
                       repo, deployment::repository_host(repo));
  };
  init->handler = run_init;
  group->add(std::move(init));

  auto build = std::make_unique<Command>("build <config.json>", "Build and push docker images", kBuildLong);
  build->args = ArgsRule::exactly(1);
  build->add_bool_flag("skip-push", "Skip docker push after building");
  build->add_string_flag("suffix", "Build only project with specific image suffix");
  build->add_string_flag("fromtag",
                         "Checkout this existing git tag for every build target, ignoring the branch field in the "
                         "build script");
  build->add_string_flag("newtag",
                         "Use this name as the docker image version tag and create+push a git tag with the same "
                         "name after the build");
  build->handler = run_build;
  group->add(std::move(build));
  return group;
}

}  // namespace tandaru::cli
