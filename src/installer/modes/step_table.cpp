/*
 * Fills one StepOps table with the functions that carry out the installer's operations, so that
 * code holding the table calls through its fields and needs none of the headers included here.
 * Several actions sit next to a check that tells whether their work is already done, as
 * old_stack_gone does for stop_old_stack and db_initialized for init_db. The table sets no order:
 * which operation runs when is up to its caller.
 */
#include "installer/modes/step_table.hpp"

#include "installer/machine/hosts_file.hpp"
#include "installer/machine/local_tls.hpp"
#include "installer/machine/port_reservation.hpp"
#include "installer/machine/prereqs.hpp"
#include "installer/modes/domain_update.hpp"
#include "installer/modes/lifecycle.hpp"
#include "installer/modes/maintenance.hpp"
#include "installer/stack/compose_stack.hpp"
#include "installer/stack/database.hpp"
#include "installer/stack/features.hpp"
#include "installer/stack/health_gate.hpp"
#include "installer/stack/keycloak.hpp"
#include "installer/stack/secrets.hpp"
#include "installer/stack/summary.hpp"
#include "installer/workdir/code_download.hpp"
#include "installer/workdir/env_file.hpp"

namespace tandaru::installer {

StepOps default_step_ops() {
  // A field without an assignment below keeps whatever StepOps gives it by default, so a new
  // operation needs its line here as well as its field.
  StepOps ops;
  ops.check_tools = check_tools;
  ops.prereqs_done = prereqs_done;
  ops.setup_prereqs = setup_prereqs;
  ops.download_source_code = download_source_code;
  ops.configure_features = configure_features;
  ops.hosts_entries_done = hosts_entries_done;
  ops.register_hosts_entries = register_hosts_entries;
  // The TLS functions take the reader of service names as a second argument. The lambdas bind it,
  // so that the field can be called with the session alone, and check and setup get the same
  // reader.
  ops.tls_setup_done = [](Session& s) { return tls_setup_done(s, compose_service_names); };
  ops.setup_local_tls = [](Session& s) { return setup_local_tls(s, compose_service_names); };
  ops.td_ports_reserved = td_ports_reserved;
  ops.reserve_td_ports = reserve_td_ports;
  ops.old_stack_gone = old_stack_gone;
  ops.stop_old_stack = stop_old_stack;
  ops.copy_env_file = copy_env_file;
  ops.env_example_merged = env_example_merged;
  ops.merge_env_example = merge_env_example;
  ops.tandaru_version_current = tandaru_version_current;
  ops.set_tandaru_version = set_tandaru_version;
  ops.apply_feature_env = apply_feature_env;
  ops.check_ports = check_ports;
  ops.start_postgres = start_postgres;
  ops.build_tools_image = build_tools_image;
  ops.db_initialized = db_initialized;
  ops.init_db = init_db;
  ops.setup_pgvector = setup_pgvector;
  ops.load_public_sql = load_public_sql;
  ops.load_camunda_sql = load_camunda_sql;
  ops.pull_image = pull_image;
  ops.setup_keycloak = setup_keycloak;
  ops.generate_secrets = generate_secrets;
  ops.setup_gateway_secret = setup_gateway_secret;
  ops.update_env_keycloak = update_env_keycloak;
  ops.start_all = start_all;
  ops.print_build_summary = print_build_summary;
  ops.update_db = run_update_db;
  ops.update_domain = run_update_domain;
  ops.update_image = run_update_image;
  ops.update_keycloak = run_update_keycloak;
  ops.show_status = show_status;
  ops.start_stack = start_stack;
  ops.stop_stack = stop_stack;
  ops.show_logs = show_logs;
  ops.uninstall = uninstall;
  ops.wait_healthy = wait_healthy;
  return ops;
}

}  // namespace tandaru::installer
