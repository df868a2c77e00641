/*
 * Builds an installer Session whose effects are turned into records a test can read. Faked
 * operations add their names to calls, commands go to the runner's list, and locked folders and
 * interrupt watchers are only noted. Sleeping moves the fake clock forward, so waits end at once
 * and durations are exact. Tests reach the session through s() and can swap operations after
 * construction.
 */
#pragma once
// A Session over captured output, scripted input and a fake clock; every
// step operation is a recording fake until a test replaces it.
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "installer/core/session.hpp"
#include "installer/modes/step_table.hpp"
#include "support/temp_dir.hpp"

namespace tandaru::installer::testing {

// Time stands still until advance is called, so an elapsed time is exactly the sum of the advances
// made in between.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  void advance(std::chrono::milliseconds d) { t += d; }
};

// Records every command instead of running it; answers through `respond`
// when set, else with `exit_code` and no output.
class FakeRunner : public ProcessRunner {
 public:
  std::vector<Command> commands;
  int exit_code = 0;
  std::function<ProcessResult(const Command&)> respond;
  Result<ProcessResult> run(const Command& cmd) override {
    // Recorded before respond is called, so respond already finds its own command last in the
    // list.
    commands.push_back(cmd);
    if (respond) return respond(cmd);
    ProcessResult r;
    // A non-zero exit code still comes back as a successful Result: the command counts as run, and
    // the caller has to look at the code.
    r.exit_code = exit_code;
    return r;
  }
};

// The callbacks set in the constructor capture this, so the fixture must stay at its address for
// as long as the session is used.
struct InstallerFixture {
  test::TempDir dir;
  AppContext ctx;
  std::ostringstream out;
  std::istringstream in;
  std::unique_ptr<Terminal> terminal;
  std::unique_ptr<Session> session;
  FakeClock clock;
  std::vector<std::string> calls;  // names of the operations that ran
  int watchers = 0;
  std::vector<std::string> locked;  // working folders the run locked, in order
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();

  explicit InstallerFixture(const std::string& input = "", bool color = false) : in(input) {
    ctx.runner = runner;
    // Without a console the menus ask for numbers from in, even when colour is on.
    terminal = std::make_unique<Terminal>(out, in, color, nullptr);
    // The default operations go in first, so one that is not replaced below keeps its default
    // action; a new operation needs its fake here too.
    session = std::make_unique<Session>(ctx, *terminal, default_step_ops());
    session->options.dir = dir.path();
    session->seams.now = [this] { return clock.t; };
    session->seams.sleep = [this](std::chrono::milliseconds d) { clock.advance(d); };
    session->seams.start_interrupt_watcher = [this](Session&) { ++watchers; };
    session->seams.lock_working_folder = [this](Session& s) -> Status {
      locked.push_back(s.workdir());
      return {};
    };
    StepOps& o = session->ops;
    // Only the pointer to the name is captured, so the text must live as long as the operation, as
    // a string literal does.
    auto run = [this](const char* name) {
      return [this, name](Session&) -> Status {
        calls.emplace_back(name);
        return {};
      };
    };
    // The check reports not done, so run_step goes on to the action: a step made of db_initialized
    // and init_db leaves both names in calls, in that order.
    auto check = [this](const char* name) {
      return [this, name](Session&) -> Result<bool> {
        calls.emplace_back(name);
        return false;
      };
    };
    o.check_tools = run("check_tools");
    o.prereqs_done = check("prereqs_done");
    o.setup_prereqs = run("setup_prereqs");
    o.download_source_code = run("download_source_code");
    o.configure_features = run("configure_features");
    o.hosts_entries_done = check("hosts_entries_done");
    o.register_hosts_entries = run("register_hosts_entries");
    o.tls_setup_done = check("tls_setup_done");
    o.setup_local_tls = run("setup_local_tls");
    o.td_ports_reserved = check("td_ports_reserved");
    o.reserve_td_ports = run("reserve_td_ports");
    o.old_stack_gone = check("old_stack_gone");
    o.stop_old_stack = run("stop_old_stack");
    o.copy_env_file = run("copy_env_file");
    o.env_example_merged = check("env_example_merged");
    o.merge_env_example = run("merge_env_example");
    o.tandaru_version_current = check("tandaru_version_current");
    o.set_tandaru_version = run("set_tandaru_version");
    o.apply_feature_env = run("apply_feature_env");
    o.check_ports = run("check_ports");
    o.start_postgres = run("start_postgres");
    o.build_tools_image = run("build_tools_image");
    o.db_initialized = check("db_initialized");
    o.init_db = run("init_db");
    o.setup_pgvector = run("setup_pgvector");
    o.load_public_sql = run("load_public_sql");
    o.load_camunda_sql = run("load_camunda_sql");
    o.pull_image = run("pull_image");
    o.setup_keycloak = run("setup_keycloak");
    o.generate_secrets = run("generate_secrets");
    o.setup_gateway_secret = run("setup_gateway_secret");
    o.update_env_keycloak = run("update_env_keycloak");
    o.start_all = run("start_all");
    o.print_build_summary = run("print_build_summary");
    o.update_db = run("update_db");
    o.update_domain = run("update_domain");
    o.update_image = run("update_image");
    o.update_keycloak = run("update_keycloak");
    o.show_status = run("show_status");
    o.start_stack = run("start_stack");
    o.stop_stack = run("stop_stack");
    o.show_logs = run("show_logs");
    o.uninstall = run("uninstall");
    o.wait_healthy = run("wait_healthy");
  }
  Session& s() { return *session; }
};

}  // namespace tandaru::installer::testing
