#pragma once
// The operations that the installer's steps and modes run, by name. Each is
// implemented by the module of its concern; the step table
// (modes/step_table.hpp) wires them in, and tests replace single operations
// with fakes.
#include <functional>

#include "base/error.hpp"

namespace tandaru::installer {

struct Session;

// (done, error): true when the step's work is already in place.
using CheckOp = std::function<Result<bool>(Session&)>;
using RunOp = std::function<Status(Session&)>;

struct StepOps {
  // Docker present, daemon running, compose available.
  RunOp check_tools;
  // Setup steps.
  CheckOp prereqs_done;
  RunOp setup_prereqs;
  RunOp download_source_code;
  RunOp configure_features;
  CheckOp hosts_entries_done;
  RunOp register_hosts_entries;
  CheckOp tls_setup_done;
  RunOp setup_local_tls;
  CheckOp td_ports_reserved;
  RunOp reserve_td_ports;
  // Install steps.
  CheckOp old_stack_gone;
  RunOp stop_old_stack;
  RunOp copy_env_file;
  CheckOp env_example_merged;
  RunOp merge_env_example;
  CheckOp tandaru_version_current;
  RunOp set_tandaru_version;
  RunOp apply_feature_env;
  RunOp check_ports;
  RunOp start_postgres;
  RunOp build_tools_image;
  CheckOp db_initialized;
  RunOp init_db;
  RunOp setup_pgvector;
  RunOp load_public_sql;
  RunOp load_camunda_sql;
  RunOp pull_image;
  RunOp setup_keycloak;
  RunOp generate_secrets;
  RunOp setup_gateway_secret;
  RunOp update_env_keycloak;
  RunOp start_all;
  RunOp print_build_summary;
  // Maintenance modes of an existing installation.
  RunOp update_db;
  RunOp update_domain;
  RunOp update_image;
  RunOp update_keycloak;
  // Lifecycle of an existing installation.
  RunOp show_status;
  RunOp start_stack;
  RunOp stop_stack;
  RunOp show_logs;
  RunOp uninstall;
  // Waits after "Start All" until the started services are healthy.
  RunOp wait_healthy;
};

}  // namespace tandaru::installer
