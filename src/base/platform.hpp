#pragma once
// The operating system and processor this build was made for, in the lower
// case names that published downloads use ("linux", "windows", "darwin";
// "amd64", "arm64").
#include <string>

namespace tandaru {

struct BuildPlatform {
  std::string os;
  std::string arch;
};

BuildPlatform build_platform();

}  // namespace tandaru
