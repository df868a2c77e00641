/*
 * Holds the state of one installer run and what must still work when the run is cut short: the
 * goodbye line, the new platform owner's password and the log with its masking. Goodbye and
 * PlatformOwner are used by both the main flow and the signal watcher, so they guard their own
 * state. Terminal output is copied to the log, which calls back into known_secrets for the texts
 * to mask. start_install_log has to come before open_install_log, which does nothing without a
 * log.
 */
#include "installer/core/session.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/fs.hpp"
#include "installer/core/folder_lock.hpp"
#include "installer/core/interrupt.hpp"

namespace tandaru::installer {

namespace {
constexpr const char* kGoodbyeText =
    "\nGoodbye! Build stopped - run the command again anytime, finished steps will be skipped.";
}

void Goodbye::say() {
  // The main flow and the watcher can both get here; the exchange lets only the first one print.
  if (m_said.exchange(true)) return;
  std::string text = m_color ? std::string(term::ansi::kCyan) + kGoodbyeText + term::ansi::kReset : kGoodbyeText;
  m_out << text << "\n";
  // The watcher calls _exit right after this, which does not flush streams, so unflushed text
  // would be lost.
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

// The copy for masking has its own mutex because show() holds m_mutex while its callback prints,
// and that output can reach the log, which asks for password_to_mask(). With one mutex the thread
// would deadlock on itself. The mask is set first, so the password is maskable before it can be
// shown.
void PlatformOwner::set_password(std::string password) {
  {
    std::lock_guard<std::mutex> lock(m_mask_mutex);
    m_mask = password;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_password = std::move(password);
  m_shown = false;
}

std::string PlatformOwner::email() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_email;
}

std::string PlatformOwner::password_to_mask() const {
  std::lock_guard<std::mutex> lock(m_mask_mutex);
  return m_mask;
}

std::string PlatformOwner::password() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_password;
}

// The callback runs under m_mutex, so it must not call email() or password(). A watcher arriving
// meanwhile waits and then finds m_shown set; if the callback throws, the password still counts as
// unshown.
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
  // These are defaults; a caller can replace or empty them before watch_interrupt and
  // lock_working_folder use them.
  seams.start_interrupt_watcher = start_signal_watcher;
  seams.lock_working_folder = take_folder_lock;
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  seams.rng.seed(seed);
}

// The key list keeps the order of first setting. Setting A, B, then A again leaves the keys A, B
// with A's newer value.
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

namespace {

// A case-sensitive substring match: _KEY catches S3_ACCESS_KEY but not KEYCLOAK_URL, which has no
// underscore before KEY.
bool secret_like_key(const std::string& key) {
  for (const char* part : {"PASSWORD", "SECRET", "TOKEN", "_KEY", "_IV"}) {
    if (key.find(part) != std::string::npos) return true;
  }
  return false;
}

// KEY=VALUE lines of a file, read plainly (no message on any failure: this
// runs for every line the log writes).
void add_file_secrets(const std::string& path, std::vector<std::string>& out) {
  auto text = fs::read_file(path, 1 << 20);
  if (!text) return;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(start, end - start);
    start = end + 1;
    // Only the first = splits the line, so base64 padding survives: JWT_SECRET=abc= yields the
    // value abc=.
    size_t eq = line.find('=');
    if (eq == std::string::npos || line.empty() || line[0] == '#') continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    // The size test keeps a lone quote character from counting as both the opening and the closing
    // one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (secret_like_key(key) && !value.empty()) out.push_back(value);
  }
}

}  // namespace

// Collected afresh on each call, so a secret written to .env during the run is masked from the
// next write on.
std::vector<std::string> known_secrets(const Session& s) {
  std::vector<std::string> secrets;
  for (const OptionSpec& spec : option_specs()) {
    if (spec.secret && !(s.options.*spec.text).empty()) secrets.push_back(s.options.*spec.text);
  }
  if (std::string pw = s.platform_owner->password_to_mask(); !pw.empty()) secrets.push_back(pw);
  for (const auto& [key, value] : s.feature_env_values) {
    if (secret_like_key(key) && !value.empty()) secrets.push_back(value);
  }
  for (const auto& [key, value] : s.keycloak_details) {
    if (secret_like_key(key) && !value.empty()) secrets.push_back(value);
  }
  add_file_secrets(fs::join(s.workdir(), ".env"), secrets);
  add_file_secrets(fs::join(s.workdir(), ".env.example"), secrets);
  return secrets;
}

void start_install_log(Session& s) {
  if (s.log) return;
  // The log keeps this plain pointer, so the Session must stay at its address for as long as the
  // log can be written to.
  Session* session = &s;
  s.log = std::make_shared<InstallLog>([session] { return known_secrets(*session); });
  std::shared_ptr<InstallLog> log = s.log;
  s.term.set_tee([log](std::string_view text) { log->text(text); });
  s.logging_runner = std::make_shared<LoggingRunner>(s.ctx.runner, *s.log);
}

void open_install_log(Session& s) {
  if (!s.log || s.log->is_open()) return;
  // A log that cannot be created only causes a warning; the run goes on.
  if (Status st = s.log->open(s.workdir(), s.seams.wall_now()); !st) {
    s.term.warnf("No log of this run: {}\n", st.error().message());
  }
}

Status run_cmd(Session& s, const std::string& dir, const std::string& program, const std::vector<std::string>& args,
               const EnvMap& env) {
  return docker::run_attached(s.runner(), dir, program, args, env);
}

docker::Captured compose_output(Session& s, const std::vector<std::string>& args, const EnvMap& env) {
  return docker::compose_output(s.runner(), s.workdir(), args, env);
}

}  // namespace tandaru::installer
