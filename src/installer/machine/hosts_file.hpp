#pragma once
// Local domains and the hosts file. As long as an installation uses the
// release's default names for NGINX_DOMAIN and MINIO_DOMAIN, they must
// resolve to this machine: the step adds one marked line to the hosts file
// for the defaults it does not name yet, and only for those. It never fails;
// when the hosts file cannot be changed it prints the line to add by hand.
//
// Windows: the hosts file below %SystemRoot%, appended through an elevated
// PowerShell. Elsewhere: the `hosts_file` setting (default /etc/hosts),
// appended directly when writable, never through an elevation program.
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tandaru::installer {

struct Session;

// The .env keys of the public host names, in this order.
inline constexpr std::array<const char*, 2> kLocalDomainKeys{"NGINX_DOMAIN", "MINIO_DOMAIN"};

using EnvValues = std::map<std::string, std::string>;

// The .env.example value of each domain key that is a host name and that
// .env leaves empty or sets to the same value, in key order.
std::vector<std::string> default_local_domains(const EnvValues& env, const EnvValues& example);

// The domains (in their order) that no line of the hosts text names. Names
// compare without regard to case; text after "#" and lines with a single
// field name nothing.
std::vector<std::string> missing_hosts_domains(const std::string& hosts_text, const std::vector<std::string>& domains);

// "127.0.0.1 <domains> # tandaru-cli".
std::string hosts_line(const std::vector<std::string>& domains);

// %SystemRoot% (else C:\Windows) joined with System32\drivers\etc\hosts.
std::string windows_hosts_file_path(const std::string& system_root);
std::string hosts_file_path(const Session& s);

// The PowerShell command that appends `line` to the Windows hosts file on a
// line of its own.
Result<std::string> windows_hosts_append_command(const std::string& line);

// The default domains the hosts file does not name yet (all of them when it
// cannot be read).
std::vector<std::string> pending_hosts_domains(const Session& s);

Result<bool> hosts_entries_done(Session& s);
Status register_hosts_entries(Session& s);

// Appends `line` to the Windows hosts file through an elevated PowerShell.
Status append_hosts_windows(Session& s, const std::string& line);
// Appends `line` to `path` in one write (with a line feed first when the file
// does not end with one) and flushes it to disk. The file is never replaced,
// so a bind-mounted hosts file stays the same file.
Status append_hosts_file(const std::string& path, const std::string& line);

}  // namespace tandaru::installer
