#include "installer/core/session.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "installer/core/folder_lock.hpp"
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
  (void)std::fflush(stdout);
}

void Goodbye::restore_console() {
  if (m_console) m_console->restore_on_exit();
}

void PlatformOwner::set_email(std::string email) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_email = std::move(email);
}

void PlatformOwner::set_password(std::string password) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_password = std::move(password);
  m_shown = false;
}

std::string PlatformOwner::email() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_email;
}

std::string PlatformOwner::password() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_password;
}

void PlatformOwner::show(const std::function<void(const std::string& email, const std::string& password)>& show) {
  std::lock_guard<std::mutex> lock(m_mutex);
  show(m_email, m_password);
  m_shown = true;
}

void PlatformOwner::print_if_unshown() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_shown || m_password.empty()) return;
  m_shown = true;
  const std::string line = fmt::format("New platform owner {} created, password: {} (shown once)", m_email, m_password);
  m_out << (m_color ? std::string(term::ansi::kYellow) + line + term::ansi::kReset : line) << "\n";
  m_out.flush();
  (void)std::fflush(stdout);
}

Session::Session(AppContext& app, Terminal& terminal, StepOps operations)
    : ctx(app),
      term(terminal),
      platform_owner(std::make_shared<PlatformOwner>(terminal.out(), terminal.color())),
      ops(std::move(operations)),
      goodbye(std::make_shared<Goodbye>(terminal.out(), terminal.color(), terminal.shared_console())) {
  seams.start_interrupt_watcher = start_signal_watcher;
  seams.lock_working_folder = take_folder_lock;
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  seams.rng.seed(seed);
}

void Session::set_feature_env(const std::string& key, const std::string& value) {
  if (feature_env_values.find(key) == feature_env_values.end()) feature_env_keys.push_back(key);
  feature_env_values[key] = value;
}

void watch_interrupt(Session& s) {
  if (s.interrupt_watched) return;
  s.interrupt_watched = true;
  if (s.seams.start_interrupt_watcher) s.seams.start_interrupt_watcher(s);
}

Status lock_working_folder(Session& s) {
  if (!s.seams.lock_working_folder) return {};
  return s.seams.lock_working_folder(s);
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
