#pragma once
// The log of one run of a full install or a maintenance mode: every text the
// run prints and every outside command it runs (argv, exit status, duration,
// and the output of a captured command that failed), written to
// <folder>/logs/build-tandaru-<UTC stamp>.log as the run goes, so that the
// Ctrl+C watcher, which ends the process at once, leaves nothing unwritten.
//
// The file has mode 0600: a failed command's output can hold secrets that
// masking does not know. Known secrets (secret options, the platform owner's
// password, the values of secret-like .env keys) are masked in the log only;
// the screen is not changed. The file is created only once the working
// folder has been accepted (an empty folder must stay empty until then);
// what was printed before is kept in memory and written first. The last 10
// logs are kept.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

namespace tandaru::installer {

inline constexpr const char* kLogFolder = "logs";
inline constexpr size_t kKeptLogs = 10;
inline constexpr const char* kMask = "********";

class InstallLog {
 public:
  // `secrets` gives, at each write, the secret texts known by then.
  explicit InstallLog(std::function<std::vector<std::string>()> secrets) : m_secrets(std::move(secrets)) {}
  ~InstallLog();
  InstallLog(const InstallLog&) = delete;
  InstallLog& operator=(const InstallLog&) = delete;

  // A text the run printed (colour sequences removed).
  void text(std::string_view printed);
  // One outside command and its outcome.
  void command(const Command& cmd, const Result<ProcessResult>& result, std::chrono::milliseconds took);
  // Creates the log file in `folder`/logs and writes what was kept so far.
  // `stamp` names it (UTC). Older logs beyond the last 10 are removed.
  Status open(const std::string& folder, std::chrono::system_clock::time_point stamp);
  bool is_open() const { return m_fd >= 0; }
  const std::string& path() const { return m_path; }

  // `text` with every known secret replaced by the mask.
  std::string mask(std::string text) const;

 private:
  void append(const std::string& text);
  std::function<std::vector<std::string>()> m_secrets;
  mutable std::mutex m_mutex;
  std::string m_pending;
  std::string m_path;
  int m_fd = -1;
};

// A runner that records every command in the log and runs it with `inner`.
class LoggingRunner final : public ProcessRunner {
 public:
  LoggingRunner(std::shared_ptr<ProcessRunner> inner, InstallLog& log) : m_inner(std::move(inner)), m_log(log) {}
  Result<ProcessResult> run(const Command& cmd) override;

 private:
  std::shared_ptr<ProcessRunner> m_inner;
  InstallLog& m_log;
};

// Log files are named "build-tandaru-<YYYYMMDDTHHMMSSZ>.log".
std::string log_file_name(std::chrono::system_clock::time_point stamp);

}  // namespace tandaru::installer
