#pragma once
// The working folder: settled once per run before the first step that needs
// it. It must be an ordinary, writable folder outside synchronised and system
// locations, and either empty or an existing installation. When the user did
// not choose it explicitly, another one may be typed instead.
#include <cstdint>
#include <string>

#include "base/env.hpp"
#include "base/error.hpp"

namespace tandaru::installer {

struct Session;

// Created and removed again to prove the folder writable.
inline constexpr const char* kWriteTestFile = ".tandaru-write-test";
// Present while a first download is being unpacked; a folder holding it is
// resumed instead of being refused as "not empty".
inline constexpr const char* kDownloadMarker = ".tandaru-download-incomplete";
// Free space below this draws a warning (a full build needs about 8 GB).
inline constexpr uint64_t kLowSpaceBytes = uint64_t{8} << 30;

// Checks the working folder once per run (see the file comment).
Status ensure_build_dir(Session& s);

// <home>/tandaru/release-tandaru-local, or ./release-tandaru-local without a home.
std::string suggested_build_dir(const Env& env);

// OneDrive and system folders are refused.
Status validate_build_dir(const Session& s, const std::string& dir);

enum class PathStyle { kPosix, kWindows };
// Whether `path` lies inside `root` (the root itself counts), both compared in
// lower case; relative paths are taken against `cwd`. Windows paths on
// different drives are never inside each other.
bool path_inside(const std::string& path, const std::string& root, PathStyle style, const std::string& cwd);

// A missing or empty folder is usable; a non-empty one only when it holds an
// installation (.env.example) or an unfinished first download.
Status check_dir_usable(const std::string& dir);
// The first problem of validate_build_dir and check_dir_usable.
Status dir_problem(const Session& s, const std::string& dir);
// Asks for another folder until one has no problem; it becomes the working folder.
Status prompt_for_build_dir(Session& s);
// Creates the folder, proves it writable, and warns when space is low.
Status ensure_writable(Session& s, const std::string& dir);
void warn_low_disk_space(Session& s, const std::string& dir);

}  // namespace tandaru::installer
