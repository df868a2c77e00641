#pragma once
// Whole-file writes in the working folder that keep the user's previous
// version: a time-stamped backup beside the file ("<file>.backup-YYYYMMDD-
// HHMMSS", then "-2", "-3", ... within the same second) and the new content
// renamed over the target, so the target never goes missing or half-written.
#include <chrono>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tandaru::installer {

// "20250107-090502": the local time of `t`.
std::string backup_stamp(std::chrono::system_clock::time_point t);

// The first of "<path>.backup-<stamp>", "...-2", "...-3", ... that does not
// exist; an examination failure other than "does not exist" is returned.
Result<std::string> next_backup_path(const std::string& path, std::chrono::system_clock::time_point now);

// Who may read a file the installer writes. kShared keeps the mode of an
// existing file and gives a new one 0644; kOwnerOnly is always 0600, for
// files that hold secrets (.env and its backups).
enum class FileAccess { kShared, kOwnerOnly };

// Writes `content` whole to `path` (temporary file beside it, renamed over
// it). A symbolic link stays a link; its target is replaced.
Status write_whole_file(const std::string& path, const std::string& content, FileAccess access = FileAccess::kShared);

// Where replace_with_backup_file stopped.
enum class BackupStage { kPickName, kBackup, kWrite };

struct BackupFailure {
  BackupStage stage;
  Error error;
};

struct BackupOutcome {
  std::string backup;                   // path of the backup made
  std::optional<BackupFailure> failed;  // set when the file was left as it was
};

// Keeps the current bytes of `path` as a backup under the first free backup
// name, then replaces `path` by `content` with write_whole_file. The backup
// is a hard link to the file, or, when `path` is a symbolic link, a copy of
// its target's bytes (a link to the link would show the new content); a copy
// is made under a temporary name first, so a backup name never holds part of
// a file. Where links are refused the copy is created exclusively under the
// backup name. When the write fails the backup is removed again and `path`
// is untouched. With kOwnerOnly the backup, like the new file, is 0600.
BackupOutcome replace_with_backup_file(const std::string& path, const std::string& content,
                                       std::chrono::system_clock::time_point now,
                                       FileAccess access = FileAccess::kShared);

}  // namespace tandaru::installer
