/*
 * Finds the default local domains that the hosts file lacks and appends one line naming them.
 * pending_hosts_domains joins the two halves: the env files give the candidates, the hosts text
 * removes those already named. The done check and the step both rest on it, so they agree on what
 * is left to do. The step asks it again after appending, and the platform decides between a direct
 * append and an elevated one. Nothing is cached between calls, so each answer reflects the files
 * as they are then.
 */
#include "installer/machine/hosts_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/docker.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "installer/core/session.hpp"
#include "installer/machine/elevation.hpp"
#include "installer/workdir/env_file.hpp"
#include "installer/workdir/release_contract.hpp"

namespace tandaru::installer {

namespace {

// Starts with "#", so hosts file readers, missing_hosts_domains among them, take it as a comment
// and not as another host name.
constexpr const char* kHostsMarker = "# tandaru-cli";
constexpr const char* kDefaultHostsFile = "/etc/hosts";

// The values of a KEY=VALUE file of the working folder; empty when unreadable.
EnvValues file_values(const Session& s, const char* name) {
  auto text = fs::read_file(fs::join(s.workdir(), name));
  return text ? parse_env_content(*text) : EnvValues{};
}

}  // namespace

std::vector<std::string> default_local_domains(const EnvValues& env, const EnvValues& example) {
  std::vector<std::string> out;
  for (const char* key : kLocalDomainKeys) {
    auto ex = example.find(key);
    if (ex == example.end() || !text::is_host_name(ex->second)) continue;
    auto cur = env.find(key);
    // A domain the user changed is left out. If the example has app.test, then app.test or an
    // empty value in .env yields app.test, while shop.test yields nothing.
    if (cur == env.end() || cur->second.empty() || cur->second == ex->second) out.push_back(ex->second);
  }
  return out;
}

std::vector<std::string> missing_hosts_domains(const std::string& hosts_text, const std::vector<std::string>& domains) {
  std::set<std::string> named;
  size_t start = 0;
  while (start <= hosts_text.size()) {
    size_t end = hosts_text.find('\n', start);
    if (end == std::string::npos) end = hosts_text.size();
    std::string_view line = std::string_view(hosts_text).substr(start, end - start);
    start = end + 1;
    // Without a "#", find gives npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    auto fields = text::fields(line);
    for (size_t i = 1; i < fields.size(); ++i) named.insert(text::ascii_lower(fields[i]));
  }
  std::vector<std::string> missing;
  for (const auto& d : domains) {
    if (named.count(text::ascii_lower(d)) == 0) missing.push_back(d);
  }
  return missing;
}

std::string hosts_line(const std::vector<std::string>& domains) {
  return fmt::format("127.0.0.1 {} {}", fmt::join(domains, " "), kHostsMarker);
}

std::string windows_hosts_file_path(const std::string& system_root) {
  std::string root = system_root.empty() ? "C:\\Windows" : system_root;
  // root is never empty here, because of the default above, so back() is valid. Both "D:\Win" and
  // "D:\Win\" lead to "D:\Win\System32\drivers\etc\hosts".
  if (root.back() != '\\' && root.back() != '/') root += '\\';
  return root + "System32\\drivers\\etc\\hosts";
}

std::string hosts_file_path(const Session& s) {
  if (s.seams.platform == Platform::kWindows) return windows_hosts_file_path(s.ctx.env.get("SystemRoot"));
  std::string path = s.ctx.settings.get("hosts_file");
  return path.empty() ? kDefaultHostsFile : path;
}

Result<std::string> windows_hosts_append_command(const std::string& line) {
  auto literal = powershell_literal(line);
  if (!literal) return literal.error();
  // [char]10 is a line feed, put first so that the entry starts a new line even when the file does
  // not end with one. The literal's quotes keep the "#" of the marker from starting a PowerShell
  // comment. elevated_powershell_args doubles these quotes again for the outer layer, so the
  // command must not be doubled here.
  return "Add-Content -Path $env:SystemRoot\\System32\\drivers\\etc\\hosts -Value ([char]10 + " + *literal + ")";
}

std::vector<std::string> pending_hosts_domains(const Session& s) {
  // An unreadable .env counts as empty, which leaves the defaults in force; an unreadable
  // .env.example offers no defaults, so nothing is pending.
  auto domains = default_local_domains(file_values(s, release::kEnvFile), file_values(s, release::kEnvExample));
  if (domains.empty()) return {};
  auto text = fs::read_file(hosts_file_path(s));
  if (!text) return domains;
  return missing_hosts_domains(*text, domains);
}

Result<bool> hosts_entries_done(Session& s) { return pending_hosts_domains(s).empty(); }

Status register_hosts_entries(Session& s) {
  auto pending = pending_hosts_domains(s);
  if (pending.empty()) return {};
  const std::string line = hosts_line(pending);
  s.term.infof(
      "Domains {} are still the local defaults - registering them in the hosts file so they resolve to this "
      "machine.\n",
      fmt::join(pending, ", "));
  // Both ways of appending report failure through the same Status, so the fallback below serves
  // either platform.
  Status appended = s.seams.platform == Platform::kWindows ? append_hosts_windows(s, line)
                                                           : append_hosts_file(hosts_file_path(s), line);
  if (appended) {
    // A successful append is not proof enough: Start-Process -Wait does not pass on the elevated
    // process's exit code. Reading the hosts file again shows whether the names are there.
    if (pending_hosts_domains(s).empty()) {
      s.term.successf("Hosts file updated: {}\n", line);
      return {};
    }
    // Replaces the success with an error, since the warning below reads appended.error().
    appended = fail("the entry did not take effect");
  }
  s.term.warnf("Could not update the hosts file: {}\n", appended.error().message());
  s.term.warnf("Continuing - add this line to {} manually (admin/root required):\n", hosts_file_path(s));
  s.term.warnf("    {}\n", line);
  // Success even after a failed append, so that the installation goes on; the user has the line to
  // add by hand.
  return {};
}

Status append_hosts_windows(Session& s, const std::string& line) {
  s.term.infof("An admin (UAC) prompt will appear - please approve it.\n");
  s.term.infof("(A separate elevated PowerShell window may flash briefly - it appends the entry and closes itself.)\n");
  auto command = windows_hosts_append_command(line);
  if (!command) return command.error();
  auto args = elevated_powershell_args(*command);
  if (!args) return args.error();
  Command cmd;
  cmd.program = kPowerShell;
  cmd.args = std::move(*args);
  cmd.stdin_data = "";
  cmd.out = Stream::kNull;
  cmd.err = Stream::kInherit;
  auto r = s.runner().run(cmd);
  if (!r) return r.error();
  // This is the outer PowerShell's exit code, not that of the elevated one.
  if (!r->ok()) return docker::exit_error(r->exit_code);
  return {};
}

Status append_hosts_file(const std::string& path, const std::string& line) {
  // O_APPEND puts the write at the current end of the file; read access is needed as well, to look
  // at the last byte. Without O_CREAT a missing file is an error.
  int fd = fs::open_fd(path, O_RDWR | O_APPEND);
  if (fd < 0) {
    int e = errno;
    return errno_error("open", path, e);
  }
  std::string data = line + "\n";
  const uint64_t size = fs::stat_path(path).size;
  char last = '\n';
  // The size check comes first because size is unsigned and size - 1 would wrap on an empty file.
  // An empty file keeps the initial '\n' in last and gets no extra line feed.
  if (size > 0 && fs::read_at(fd, &last, 1, size - 1) == 1 && last != '\n') {
    data.insert(data.begin(), '\n');
  }
  // One write, so the line never lands in pieces between other writers'.
  long n = fs::write_once(fd, data);
  // Saved at once, since closing the file may overwrite errno. The file is closed on every path
  // from here, and only then is the earliest failure reported.
  int write_errno = n < 0 ? errno : 0;
  int sync_errno = n >= 0 ? fs::sync_fd(fd) : 0;
  int close_errno = fs::close_fd(fd);
  if (n < 0) return errno_error("write", path, write_errno);
  if (static_cast<size_t>(n) != data.size()) return fail("write " + path + ": short write");
  if (sync_errno != 0) return errno_error("sync", path, sync_errno);
  if (close_errno != 0) return errno_error("close", path, close_errno);
  return {};
}

}  // namespace tandaru::installer
