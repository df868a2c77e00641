#pragma once
#include <string_view>

namespace tandaru::cli {

// Given when the executable is linked (see cmake/build_info.cmake).
struct BuildInfo {
  std::string_view version;  // free-form label, e.g. "dev-0471aea"; empty = unknown
  std::string_view commit;   // 40 hex digits
  std::string_view date;     // "2026-09-09_11:53:10"
};

}  // namespace tandaru::cli

namespace tandaru::cli {
// Defined in the generated build_info.cpp of the executable only; main hands
// it to the library's entry.
extern const BuildInfo kBuildInfo;
}  // namespace tandaru::cli
