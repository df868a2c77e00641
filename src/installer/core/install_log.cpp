/*
 * Collects printed text and finished commands into a log file, with secrets masked. Entries pass
 * through mask() and then append(), which keeps them in memory until open() has a file and writes
 * them straight to it afterwards. The mutex guards the switch between the two, so early entries
 * come first in the file. LoggingRunner wraps another runner and records each command with its
 * result and duration.
 */
#include "installer/core/install_log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs.hpp"
#include "base/text.hpp"

namespace tandaru::installer {

namespace {

constexpr const char* kLogPrefix = "build-tandaru-";
constexpr const char* kLogSuffix = ".log";

// Drops ANSI colour and cursor sequences (ESC "[" ... final letter).
std::string strip_ansi(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\033' && i + 1 < in.size() && in[i + 1] == '[') {
      // Steps over ESC and "[" first, because "[" itself lies in the range of final letters and
      // would end the scan at once. The scan stops on the final letter and the loop's own
      // increment drops it: ESC "[1;32mOK" gives "OK". A sequence cut off by the end of the text
      // is dropped whole.
      i += 2;
      while (i < in.size() && !(in[i] >= '@' && in[i] <= '~')) ++i;
      continue;
    }
    if (in[i] == '\r') continue;
    out += in[i];
  }
  return out;
}

// Keeps the newest `keep` logs of `dir` (names sort by their stamp).
void prune(const std::string& dir, size_t keep) {
  auto entries = fs::list_dir(dir);
  // Pruning is best effort: an unreadable folder or a file that cannot be removed does not fail
  // the run.
  if (!entries) return;
  std::vector<std::string> logs;
  for (const auto& e : *entries) {
    if (e.name.starts_with(kLogPrefix) && e.name.ends_with(kLogSuffix)) logs.push_back(e.name);
  }
  if (logs.size() <= keep) return;
  std::sort(logs.begin(), logs.end());
  // Adding `keep` to the index avoids an unsigned subtraction. With 12 logs and a keep of 10,
  // indexes 0 and 1, the oldest, are removed.
  for (size_t i = 0; i + keep < logs.size(); ++i) (void)fs::remove_file(fs::join(dir, logs[i]));
}

}  // namespace

std::string log_file_name(std::chrono::system_clock::time_point stamp) {
  using namespace std::chrono;
  // The system clock counts in UTC, hence the "Z". Zero-padded fields make name order match time
  // order, which pruning relies on: 22 May 2026 07:05:09 gives "20260522T070509Z".
  const auto secs = floor<seconds>(stamp);
  const auto day = floor<days>(secs);
  const year_month_day date{day};
  const hh_mm_ss time{secs - day};
  return fmt::format("{}{:04}{:02}{:02}T{:02}{:02}{:02}Z{}", kLogPrefix, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), kLogSuffix);
}

InstallLog::~InstallLog() {
  // Text still waiting in memory is not written here; without a successful open() it is lost with
  // the object.
  if (m_fd >= 0) (void)fs::close_fd(m_fd);
}

std::string InstallLog::mask(std::string text) const {
  std::vector<std::string> secrets = m_secrets ? m_secrets() : std::vector<std::string>{};
  // Longer secrets first, so one that contains another is masked whole.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) {
    if (secret.size() < 3) continue;  // shorter texts would mask ordinary words
    // The search resumes behind the inserted mask, so a secret that occurs in the mask text cannot
    // loop forever.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + std::strlen(kMask))) {
      text.replace(at, secret.size(), kMask);
    }
  }
  return text;
}

void InstallLog::append(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_fd < 0) {
    m_pending += text;
    return;
  }
  (void)fs::write_all(m_fd, text);
}

void InstallLog::text(std::string_view printed) { append(mask(strip_ansi(printed))); }

void InstallLog::command(const Command& cmd, const Result<ProcessResult>& result, std::chrono::milliseconds took) {
  std::vector<std::string> argv{cmd.program};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  std::string line = fmt::format("$ {}", fmt::join(argv, " "));
  if (!cmd.cwd.empty()) line += fmt::format("   (in {})", cmd.cwd);
  if (!result) {
    line += fmt::format("\n  -> could not start: {}\n", result.error().message());
  } else {
    line += fmt::format("\n  -> exit status {} after {:.1f} s\n", result->exit_code,
                        std::chrono::duration<double>(took).count());
    // Output is recorded only for a command that failed; a successful one leaves just its command
    // line, status and duration.
    if (!result->ok()) {
      if (!result->out.empty()) line += "  stdout:\n" + result->out + (result->out.ends_with('\n') ? "" : "\n");
      if (!result->err.empty()) line += "  stderr:\n" + result->err + (result->err.ends_with('\n') ? "" : "\n");
    }
  }
  // Masked as one text, so arguments, folder, error message and captured output are all covered.
  append(mask(line));
}

Status InstallLog::open(const std::string& folder, std::chrono::system_clock::time_point stamp) {
  if (m_fd >= 0) return {};
  const std::string dir = fs::join(folder, kLogFolder);
  if (Status st = fs::make_dirs(dir, 0755); !st) return st;
  // Created in the log folder itself, so the rename below stays within one file system.
  auto temp = fs::create_owned_temp(dir, ".build-tandaru-");
  if (!temp) return temp.error();
  // Two runs in one second: the later log gets a number.
  std::string path = fs::join(dir, log_file_name(stamp));
  for (int n = 2; fs::exists(path); ++n) {
    // The name is rebuilt on each round so that numbers do not pile up: "-2", then "-3", not
    // "-2-3".
    path = fs::join(dir, log_file_name(stamp));
    path.insert(path.size() - std::strlen(kLogSuffix), fmt::format("-{}", n));
  }
  if (fs::rename_path(temp->path, path) != 0) {
    // Saved before the cleanup calls, which may change errno.
    const int err = errno;
    (void)fs::close_fd(temp->fd);
    (void)fs::remove_file(temp->path);
    return fail(fmt::format("cannot create the log {}: {}", path, std::strerror(err)));
  }
  {
    // Setting the descriptor and writing the pending text under one lock keeps another thread's
    // entry from landing ahead of older ones.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fd = temp->fd;
    m_path = path;
    (void)fs::write_all(m_fd, m_pending);
    m_pending.clear();
  }
  // Runs after the rename, so the new log counts among those kept.
  prune(dir, kKeptLogs);
  return {};
}

Result<ProcessResult> LoggingRunner::run(const Command& cmd) {
  // A steady clock, so a change of the system time during the command does not distort the
  // duration.
  const auto started = std::chrono::steady_clock::now();
  auto result = m_inner->run(cmd);
  m_log.command(cmd, result,
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
  return result;
}

}  // namespace tandaru::installer
