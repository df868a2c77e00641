#pragma once
// The installer's process-wide values, kept in one Session that every mode
// and step receives: the option store, the mode flags, the pending .env
// values of the feature setup and the derived external-service values; apart
// from them the seams (clocks, sleep, randomness, disk probe, platform) and
// the operations table that tests replace.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/app_context.hpp"
#include "base/docker.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "installer/core/install_log.hpp"
#include "installer/core/options.hpp"
#include "installer/core/step_ops.hpp"
#include "installer/core/terminal.hpp"

namespace tandaru::installer {

// The user chose the domain update in the existing-installation menu.
inline constexpr ErrorKind kUpdateDomainRequested{"update domain requested"};

// A mode's failure that the mode has printed itself: the exit status is 1,
// nothing more is printed.
inline constexpr ErrorKind kReported{"reported"};

// Whether each backing service runs outside the stack, and how an external
// Keycloak is provisioned.
struct ModeFlags {
  bool storage_external = false;
  bool database_external = false;
  bool keycloak_external = false;
  bool smtp_external = false;
  bool redis_external = false;
  bool keycloak_script_setup = false;
};

// Prints the goodbye line at most once in the life of the process, whoever
// asks first (the interrupt watcher or the main flow). Shared with the
// watcher thread, so it outlives the Session.
class Goodbye {
 public:
  Goodbye(std::ostream& out, bool color, std::shared_ptr<term::Console> console)
      : m_out(out), m_color(color), m_console(std::move(console)) {}
  void say();
  // Puts the console back into its normal mode (echo on) before the
  // process ends from the watcher.
  void restore_console();

 private:
  std::ostream& m_out;
  bool m_color;
  std::shared_ptr<term::Console> m_console;
  std::atomic<bool> m_said{false};
};

// The platform owner's login that the Keycloak setup script printed; the
// password only when the script created the owner in this run. The password
// is kept nowhere else (no file, no log) and later runs cannot see it again,
// so it must reach the user on every way out of the run: shared with the
// interrupt watcher, which prints it when nothing has shown it yet.
class PlatformOwner {
 public:
  PlatformOwner(std::ostream& out, bool color) : m_out(out), m_color(color) {}
  void set_email(std::string email);
  void set_password(std::string password);
  std::string email() const;
  std::string password() const;
  // The password for masking it in the run's log: readable while `show`
  // runs (whose printing goes through the log).
  std::string password_to_mask() const;
  // Runs `show` with the email and password, and counts the password as shown.
  void show(const std::function<void(const std::string& email, const std::string& password)>& show);
  // Prints the password line when there is a password that nothing has shown
  // yet, at most once; returns when the line is out, whichever thread printed it.
  void print_if_unshown();

 private:
  std::ostream& m_out;
  bool m_color;
  mutable std::mutex m_mutex;
  std::string m_email;
  std::string m_password;
  bool m_shown = false;
  mutable std::mutex m_mask_mutex;
  std::string m_mask;
};

// The operating system whose facilities the installer uses. The Windows-only
// facilities (hosts file, port reservation) act only under kWindows; tests
// switch it to run the Windows flow here.
enum class Platform { kLinux, kWindows };
#ifdef _WIN32
inline constexpr Platform kHostPlatform = Platform::kWindows;
#else
inline constexpr Platform kHostPlatform = Platform::kLinux;
#endif

using Clock = std::function<std::chrono::steady_clock::time_point()>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;
// Bytes free on the volume of a folder and available to the user.
using FreeSpaceProbe = std::function<Result<uint64_t>(const std::string& dir)>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;
// Variables added to a child's environment (how secrets reach containers).
using EnvMap = std::map<std::string, std::string>;

struct Session;

// The replaceable outside world of a run, apart from the answers.
struct Seams {
  Platform platform = kHostPlatform;
  Clock now = [] { return std::chrono::steady_clock::now(); };
  // Local time of backup names.
  WallClock wall_now = [] { return std::chrono::system_clock::now(); };
  FreeSpaceProbe free_disk_space = fs::free_space;
  // Overall limit of one request of the installer's HTTP client.
  std::chrono::milliseconds http_time_limit{std::chrono::seconds(300)};
  Sleeper sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  // Between two looks at the containers' health after the stack started.
  std::chrono::milliseconds health_poll{std::chrono::seconds(2)};
  // Seeded unpredictably when the session starts (banner choice).
  std::mt19937_64 rng;
  // Starts the Ctrl+C watcher.
  std::function<void(Session&)> start_interrupt_watcher;
  // Takes the lock of the working folder for the rest of the run.
  std::function<Status(Session&)> lock_working_folder;
};

// One run of the installer: the options and answers, the values derived from
// them, the operations table and the seams.
struct Session {
  Session(AppContext& app, Terminal& terminal, StepOps operations);

  AppContext& ctx;
  Terminal& term;
  Options options;
  ModeFlags modes;

  // Run flags.
  bool dir_given = false;
  bool build_dir_checked = false;
  bool interrupt_watched = false;
  // The lock that keeps other runs out of the working folder, and the
  // folder it was taken for (resolved).
  std::optional<fs::ProcessLock> folder_lock;
  std::string locked_folder;

  // Pending .env values of the feature setup, in first-recorded order.
  std::vector<std::string> feature_env_keys;
  std::map<std::string, std::string> feature_env_values;
  // Records `value` for `key`: a new key is appended, a known one keeps its
  // place and takes the later value.
  void set_feature_env(const std::string& key, const std::string& value);

  // External Keycloak settings shown by the summary, by .env key.
  std::map<std::string, std::string> keycloak_details;
  // The platform owner's login printed by the Keycloak setup script.
  std::shared_ptr<PlatformOwner> platform_owner;

  // Derived external-service values.
  std::string db_host_for_containers;
  std::string smtp_host_for_containers;
  std::string redis_host_for_containers;
  std::string storage_url_prefix;
  std::string keycloak_url_for_containers;

  // Whether the databases exist, once the "Init database" check has asked.
  std::optional<bool> db_initialized;

  // What tests replace: clocks, sleep, randomness, the disk probe, the
  // platform, the HTTP limit and the interrupt watcher.
  Seams seams;
  // The operations the steps and modes run, by name.
  StepOps ops;
  std::shared_ptr<Goodbye> goodbye;

  // The log of a full install or maintenance mode (null for the other
  // modes), and the runner that records into it.
  std::shared_ptr<InstallLog> log;
  std::shared_ptr<ProcessRunner> logging_runner;

  ProcessRunner& runner() { return logging_runner ? *logging_runner : *ctx.runner; }
  const std::string& workdir() const { return options.dir; }
};

// Starts the interrupt watcher (see interrupt.hpp) unless this run has it
// already. Every mode calls it before anything else; a mode entered from
// another one (the domain update chosen in the full install's menu) finds it
// running.
void watch_interrupt(Session& s);
// Takes the per-folder lock for the working folder (see folder_lock.hpp).
Status lock_working_folder(Session& s);
// Starts the run's log: from here on every printed text and every outside
// command is kept, in memory until open_install_log names the file.
void start_install_log(Session& s);
// Writes the log into the working folder's logs/ once the folder has been
// accepted; a log that cannot be created is a warning, never a failure.
void open_install_log(Session& s);
// The secrets the log masks: the secret options, the platform owner's
// password, and the values of secret-like keys (PASSWORD, SECRET, TOKEN,
// _KEY, _IV in the name) of the pending values, .env and .env.example.
std::vector<std::string> known_secrets(const Session& s);
// The goodbye line, at most once per process.
void say_goodbye(Session& s);

// Runs a program to its end with the console attached, in `dir`, with `env`
// added to its environment.
Status run_cmd(Session& s, const std::string& dir, const std::string& program, const std::vector<std::string>& args,
               const EnvMap& env = {});
// `docker compose <args>` in the working folder, standard output captured.
docker::Captured compose_output(Session& s, const std::vector<std::string>& args, const EnvMap& env = {});

}  // namespace tandaru::installer
