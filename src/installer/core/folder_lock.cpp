/*
 * Turns a folder into one resolved path, hashes that path into a lock file name and holds the lock
 * in the session. Both public functions resolve the folder the same way, so different spellings of
 * one folder meet at the same lock. The session's folder_lock and locked_folder change together,
 * and only after the new lock has been obtained.
 */
#include "installer/core/folder_lock.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "base/fs.hpp"
#include "base/platform.hpp"
#include "base/sha256.hpp"
#include "installer/core/session.hpp"

namespace tandaru::installer {

namespace {

constexpr mode_t kLockDirMode = 0700;
constexpr mode_t kLockFileMode = 0600;

// The folder as the system finds it: absolute, links resolved as far as the
// folder exists (a folder still to be created keeps the rest as written).
Result<std::string> resolved_folder(const std::string& folder) {
  auto abs = fs::absolute(folder);
  if (!abs) return abs.error();
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(fs::to_path(*abs), ec);
  if (ec) return fail(fmt::format("resolve {}: {}", *abs, ec.message()));
  // Trailing separators are cut because the path is hashed: "/srv/app/" and "/srv/app" must give
  // the same name. A root such as "/" stays whole.
  std::string path = fs::from_path(resolved);
  while (path.size() > 1 && fs::is_separator(path.back()) && fs::dir_name(path) != path) path.pop_back();
  return path;
}

}  // namespace

Result<std::string> folder_lock_path(const Env& env, const std::string& folder) {
  auto resolved = resolved_folder(folder);
  if (!resolved) return resolved.error();
  Sha256 hash;
  hash.update(*resolved);
  // The digest has a fixed length and no separators, so any folder path becomes a single valid
  // file name.
  const std::string name = hash.hex_digest() + ".lock";
  if (auto home = env.home_dir()) return fs::join(fs::join(fs::join(*home, ".tandaru"), "locks"), name);
  std::string tmp = env.get("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  // Shared by every user: the user id keeps one user's lock from blocking another's.
  return fs::join(tmp, fmt::format("tandaru-{}-{}", current_user_id(), name));
}

Status take_folder_lock(Session& s) {
  auto folder = resolved_folder(s.workdir());
  if (!folder) return folder.error();
  if (s.folder_lock && s.locked_folder == *folder) return {};
  auto path = folder_lock_path(s.ctx.env, s.workdir());
  if (!path) return path.error();
  auto cannot = [&](const Error& why) {
    return why.wrap(fmt::format("cannot lock the working folder {}: {}", *folder, why.message()));
  };
  if (Status st = fs::make_dirs(fs::dir_name(*path), kLockDirMode); !st) return cannot(st.error());
  auto attempt = fs::ProcessLock::try_acquire(*path, kLockFileMode);
  if (!attempt) return cannot(attempt.error());
  // No error but no lock either means that another process holds it; a holder of zero or less is
  // reported as unknown.
  if (!attempt->lock) {
    const std::string who = attempt->holder > 0 ? fmt::format("pid {}", attempt->holder) : "pid unknown";
    return Error(fmt::format(
        "another build-tandaru run ({}) is working in {} - wait for it to finish (or stop it), then run again", who,
        *folder));
  }
  // The old lock is released only here, with the new one already in hand, so every failure above
  // leaves the session holding what it had.
  s.folder_lock.reset();
  s.folder_lock.emplace(std::move(*attempt->lock));
  s.locked_folder = *folder;
  return {};
}

}  // namespace tandaru::installer
