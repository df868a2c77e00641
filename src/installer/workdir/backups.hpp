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

// Writes `content` whole to `path` (temporary file beside it, renamed over
// it), keeping the mode of an existing file; a new file gets 0644.
Status write_whole_file(const std::string& path, const std::string& content);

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

// Keeps the current `path` as a backup (a hard link under the first free
// backup name; a copy created exclusively where links are refused), then
// replaces `path` by `content` with write_whole_file. When the write fails
// the backup is removed again and `path` is untouched.
BackupOutcome replace_with_backup_file(const std::string& path, const std::string& content,
                                       std::chrono::system_clock::time_point now);

}  // namespace tandaru::installer
