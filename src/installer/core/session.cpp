#include "installer/core/session.hpp"

#include <cstdio>

#include "installer/core/interrupt.hpp"

namespace tandaru::installer {

namespace {
constexpr const char* kGoodbyeText =
    "\nGoodbye! Build stopped - run the command again anytime, finished steps will be skipped.";
}

void Goodbye::say() {
  if (m_said.exchange(true)) return;
  std::string text = m_color ? std::string(term::ansi::kCyan) + kGoodbyeText + term::ansi::kReset : kGoodbyeText;
  m_out << text << "\n";
  m_out.flush();
  std::fflush(stdout);
}

void Goodbye::restore_console() {
  if (m_console) m_console->restore_on_exit();
}

Session::Session(AppContext& app, Terminal& terminal, StepOps operations)
    : ctx(app),
      term(terminal),
      ops(std::move(operations)),
      goodbye(std::make_shared<Goodbye>(terminal.out(), terminal.color(), terminal.shared_console())) {
  seams.start_interrupt_watcher = start_signal_watcher;
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  seams.rng.seed(seed);
}

void Session::set_feature_env(const std::string& key, const std::string& value) {
  if (feature_env_values.find(key) == feature_env_values.end()) feature_env_keys.push_back(key);
  feature_env_values[key] = value;
}

void watch_interrupt(Session& s) {
  if (s.seams.start_interrupt_watcher) s.seams.start_interrupt_watcher(s);
}

void say_goodbye(Session& s) { s.goodbye->say(); }

Status run_cmd(Session& s, const std::string& dir, const std::string& program, const std::vector<std::string>& args,
               const EnvMap& env) {
  return docker::run_attached(s.runner(), dir, program, args, env);
}

docker::Captured compose_output(Session& s, const std::vector<std::string>& args, const EnvMap& env) {
  return docker::compose_output(s.runner(), s.workdir(), args, env);
}

}  // namespace tandaru::installer
