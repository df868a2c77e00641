/*
 * Picks the names of the target system and processor from compiler macros, so the answer is fixed
 * at build time. Other systems count as "linux", other processors as "unknown".
 */
#include "base/platform.hpp"

namespace tandaru {

BuildPlatform build_platform() {
  BuildPlatform p;
#if defined(_WIN32)
  p.os = "windows";
#elif defined(__APPLE__)
  p.os = "darwin";
#elif defined(__FreeBSD__)
  p.os = "freebsd";
#else
  p.os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  p.arch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  p.arch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  p.arch = "386";
#elif defined(__arm__)
  p.arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  p.arch = "riscv64";
#else
  p.arch = "unknown";
#endif
  return p;
}

}  // namespace tandaru
