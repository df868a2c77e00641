/*
 * Settles the folder a run works in. ensure_build_dir drives the rest: it may prompt for a
 * replacement, then takes the lock, checks the folder under that lock, proves it writable and
 * opens the log. Two kinds of check feed it: validate_build_dir judges the location from the path
 * and environment, check_dir_usable judges the contents. A typed folder reaches the later steps
 * through the session's options, so the prompt has to finish before the lock is taken.
 */
#include "installer/workdir/working_folder.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "installer/core/session.hpp"
#include "installer/workdir/release_contract.hpp"

namespace tandaru::installer {

namespace {

constexpr const char* kSystemFolderVars[] = {"windir", "ProgramFiles", "ProgramFiles(x86)", "ProgramData"};

std::string absolute_or_given(const std::string& dir) { return fs::absolute(dir).value_or(dir); }

struct SplitPath {
  std::string volume;  // "c:" or "\\server\share" on Windows, "" on POSIX
  std::vector<std::string> parts;
};

bool is_sep(char c, PathStyle style) { return c == '/' || (style == PathStyle::kWindows && c == '\\'); }

bool windows_drive_absolute(const std::string& p) {
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) != 0 && p[1] == ':' &&
         is_sep(p[2], PathStyle::kWindows);
}

// The path made absolute against `cwd` and split into cleaned parts.
SplitPath split_absolute(const std::string& path, PathStyle style, const std::string& cwd) {
  // `cwd` must be absolute when `path` is relative, because it is split by this same function with
  // no folder left to resolve it against.
  SplitPath out;
  std::string rest = path;
  if (style == PathStyle::kWindows) {
    if (windows_drive_absolute(path)) {
      out.volume = path.substr(0, 2);
      rest = path.substr(2);
    } else if (path.size() >= 2 && is_sep(path[0], style) && is_sep(path[1], style)) {
      // \\server\share\...
      size_t server_end = path.find_first_of("\\/", 2);
      // "\\server\share\x" gives the volume "\\server\share" and the rest "\x"; without a
      // separator after the share, the whole path is the volume and no parts remain.
      size_t share_end =
          server_end == std::string::npos ? std::string::npos : path.find_first_of("\\/", server_end + 1);
      out.volume = path.substr(0, share_end);
      rest = share_end == std::string::npos ? "" : path.substr(share_end);
    } else if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) != 0 && path[1] == ':') {
      out.volume = path.substr(0, 2);  // "C:x": taken from the drive's root
      rest = "\\" + path.substr(2);
    } else {
      SplitPath base = split_absolute(cwd, style, "");
      out = base;
      // With "C:\work" as cwd, "\x" keeps the volume "C:" but drops "work", giving the single part
      // "x".
      if (!path.empty() && is_sep(path[0], style)) out.parts.clear();  // root of the current drive
    }
  } else if (path.empty() || path[0] != '/') {
    out = split_absolute(cwd, style, "");
  }
  size_t i = 0;
  // Parts are cleaned by text alone, without looking at the disk: "/a/./b/../c" leaves "a" and
  // "c", and ".." at the root is dropped. An empty rest takes one pass and adds nothing.
  while (i <= rest.size()) {
    size_t j = i;
    while (j < rest.size() && !is_sep(rest[j], style)) ++j;
    std::string part = rest.substr(i, j - i);
    if (part == "..") {
      if (!out.parts.empty()) out.parts.pop_back();
    } else if (!part.empty() && part != ".") {
      out.parts.push_back(part);
    }
    i = j + 1;
  }
  return out;
}

}  // namespace

PathStyle path_style(const Session& s) {
  return s.seams.platform == Platform::kWindows ? PathStyle::kWindows : PathStyle::kPosix;
}

Result<std::string> expand_home(const std::string& path, const Env& env, PathStyle style) {
  // Only "~" alone or "~" before a separator is expanded; "~name" comes back unchanged.
  if (path.empty() || path[0] != '~' || (path.size() > 1 && !is_sep(path[1], style))) return path;
  auto home = env.home_dir();
  if (!home) return fail(fmt::format("cannot expand ~ in {}: the home folder is unknown (HOME is not set)", path));
  // Trailing separators go first, as the remainder brings its own: "/home/u/" and "~/x" give
  // "/home/u/x".
  std::string base = *home;
  while (base.size() > 1 && is_sep(base.back(), style)) base.pop_back();
  return base + path.substr(1);
}

std::string suggested_build_dir(const Env& env) {
  auto home = env.home_dir();
  if (!home) return "./release-tandaru-local";
  return fs::join(fs::join(*home, "tandaru"), "release-tandaru-local");
}

bool path_inside(const std::string& path, const std::string& root, PathStyle style, const std::string& cwd) {
  // `cwd` is lowered too, since its parts end up in the result for relative paths.
  SplitPath p = split_absolute(text::ascii_lower(path), style, text::ascii_lower(cwd));
  SplitPath r = split_absolute(text::ascii_lower(root), style, text::ascii_lower(cwd));
  if (p.volume != r.volume) return false;
  // Must come before std::equal, which reads as many parts of `p` as `r` has. Whole parts are
  // compared, so "/srv2/a" is not inside "/srv".
  if (r.parts.size() > p.parts.size()) return false;
  return std::equal(r.parts.begin(), r.parts.end(), p.parts.begin());
}

Status validate_build_dir(const Session& s, const std::string& dir) {
  auto abs = fs::absolute(dir);
  if (!abs) return abs.error();
  const std::string suggested = suggested_build_dir(s.ctx.env);
  // Searched anywhere in the path, so a folder such as "OneDrive - Work" is caught as well.
  if (text::ascii_lower(*abs).find("onedrive") != std::string::npos) {
    return fail(fmt::format(
        "{} is inside a OneDrive folder - OneDrive sync breaks docker bind mounts, choose a folder outside OneDrive "
        "(e.g. {})",
        *abs, suggested));
  }
  auto cwd = fs::absolute(".");
  for (const char* var : kSystemFolderVars) {
    std::string system = s.ctx.env.get(var);
    // An unset variable names no folder; its empty value would resolve to the current folder and
    // refuse everything below that.
    if (system.empty() || !cwd) continue;
    if (path_inside(*abs, system, PathStyle::kPosix, *cwd)) {
      return fail(fmt::format(
          "{} is inside the system folder {} - docker cannot create bind mounts there, choose a regular folder (e.g. "
          "{})",
          *abs, system, suggested));
    }
  }
  return {};
}

namespace {

// The tool's own logs/ (left by an earlier run that failed before the
// download): a folder holding only run logs.
bool only_run_logs(const std::string& dir) {
  // A symbolic link named like the log folder does not qualify. An empty folder does, while one
  // that cannot be listed counts as foreign content.
  if (fs::stat_path(dir, fs::Follow::kNo).type != fs::FileType::kDir) return false;
  auto entries = fs::list_dir(dir);
  if (!entries) return false;
  return std::ranges::all_of(*entries, [](const fs::DirEntry& e) {
    return e.name.starts_with("build-tandaru-") || e.name.starts_with(".build-tandaru-");
  });
}

}  // namespace

Status check_dir_usable(const std::string& dir) {
  auto entries = fs::list_dir(dir);
  if (!entries) {
    // Relies on errno as list_dir left it, so no other call may come between. A missing folder is
    // fine because ensure_writable creates it later.
    if (errno == ENOENT) return {};
    return entries.error();
  }
  bool empty = true;
  for (const auto& e : *entries) {
    // The tool's own leftovers do not make a folder count as filled; the first foreign entry ends
    // the search.
    if (e.name == kWriteTestFile) continue;
    if (e.name == kLogFolder && only_run_logs(fs::join(dir, e.name))) continue;
    empty = false;
    break;
  }
  if (empty) return {};
  if (release::holds_installation(dir) || fs::exists(fs::join(dir, kDownloadMarker))) return {};
  return fail(fmt::format(
      "{} is not empty - the download needs an empty folder; run from an empty folder or pass --dir <folder>",
      absolute_or_given(dir)));
}

Status dir_problem(const Session& s, const std::string& dir) {
  if (Status st = validate_build_dir(s, dir); !st) return st;
  return check_dir_usable(dir);
}

Status prompt_for_build_dir(Session& s) {
  Terminal& t = s.term;
  // Checked again here to obtain the message; the text stays empty if the problem has gone in the
  // meantime.
  Status problem = dir_problem(s, s.workdir());
  t.warnf("The current folder cannot be used: {}\n", problem ? std::string() : problem.error().message());
  t.warnf("Type another download location to continue.\n");
  const std::string label = fmt::format("Download folder (e.g. {})", suggested_build_dir(s.ctx.env));
  for (;;) {
    // A failed prompt is the only way out without a folder; empty, unexpandable or unusable
    // answers ask again.
    auto answer = t.prompt_input(label);
    if (!answer) return answer.error();
    if (answer->empty()) {
      t.warnf("The current folder cannot be used - type another location.\n");
      continue;
    }
    auto dir = expand_home(*answer, s.ctx.env, path_style(s));
    if (!dir) {
      t.print_error(dir.error());
      continue;
    }
    if (Status st = dir_problem(s, *dir); !st) {
      t.print_error(st.error());
      continue;
    }
    s.options.dir = *dir;
    t.infof("Code will be downloaded to {}\n", *dir);
    return {};
  }
}

Status ensure_writable(Session& s, const std::string& dir) {
  if (Status st = fs::make_dirs(dir, 0755); !st) {
    return st.error().wrap(fmt::format("cannot create folder {}: {}", dir, st.error().message()));
  }
  const std::string test_file = fs::join(dir, kWriteTestFile);
  auto cannot_write = [&](const std::string& what, int err) {
    return fail(fmt::format("cannot write to {}: {} {}: {}", dir, what, test_file, std::strerror(err)));
  };
  // A leftover of an interrupted run goes first; unlink never follows a link.
  if (int e = fs::remove_file(test_file); e != 0 && e != ENOENT) return cannot_write("remove", e);
  // O_EXCL demands a newly created file, so a file or link that appears after the removal makes
  // the open fail instead of being written through.
  int fd = fs::open_fd(test_file, O_WRONLY | O_CREAT | O_EXCL | fs::kNoFollow, 0644);
  if (fd < 0) return cannot_write("open", errno);
  int err = fs::write_all(fd, "ok");
  bool written = err == 0;
  // The descriptor is closed even after a failed write, and closing can itself report an error.
  // The write error takes precedence when both fail.
  if (int closed = fs::close_fd(fd); closed != 0 && written) {
    written = false;
    err = closed;
  }
  if (!written) {
    (void)fs::remove_file(test_file);
    return cannot_write("write", err);
  }
  if (int e = fs::remove_file(test_file); e != 0) return errno_error("remove", test_file, e);
  warn_low_disk_space(s, dir);
  return {};
}

void warn_low_disk_space(Session& s, const std::string& dir) {
  // The warning is advisory: without a probe, or when the probe gives no figure, the run goes on
  // silently. With 5368709120 bytes free the text says 5.0 GB.
  if (!s.seams.free_disk_space) return;
  auto free = s.seams.free_disk_space(dir);
  if (!free || *free >= kLowSpaceBytes) return;
  s.term.warnf(
      "Warning: only {:.1f} GB free on this drive - a full build needs ~{} GB (docker images may live on another "
      "drive).\n",
      static_cast<double>(*free) / static_cast<double>(uint64_t{1} << 30), 8);
}

Status ensure_build_dir(Session& s) {
  if (s.build_dir_checked) return {};
  // Set before any work, so a run goes through the prompt at most once.
  s.build_dir_checked = true;
  // An explicitly given folder is never swapped by a prompt; its problems come back as errors from
  // the checks below.
  if (!s.dir_given) {
    if (Status problem = dir_problem(s, s.workdir()); !problem) {
      if (Status st = prompt_for_build_dir(s); !st) return st;
    } else if (auto abs = fs::absolute(s.workdir())) {
      s.term.infof("Code will be downloaded to {}\n", *abs);
    }
  }
  // The folder is settled: no other run may work in it from here on.
  if (Status st = lock_working_folder(s); !st) return st;
  // Repeated now that the lock is held, because the contents may have changed since the first
  // look, and an explicitly given folder has not been checked yet.
  if (Status st = validate_build_dir(s, s.workdir()); !st) return st;
  if (Status st = check_dir_usable(s.workdir()); !st) return st;
  if (Status st = ensure_writable(s, s.workdir()); !st) return st;
  // Comes last, when the folder is known to exist and accept files.
  open_install_log(s);
  return {};
}

}  // namespace tandaru::installer
