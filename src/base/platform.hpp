#pragma once
// The operating system and processor this build was made for, in the lower
// case names that published downloads use ("linux", "windows", "darwin";
// "amd64", "arm64").
#include <string>
#include <vector>

namespace tandaru {

struct BuildPlatform {
  std::string os;
  std::string arch;
};

BuildPlatform build_platform();

// The arguments the process was started with, without the program's name,
// as UTF-8. On Windows they are read from the wide command line: `argv`
// holds them in the system's code page, which cannot hold every character.
std::vector<std::string> program_arguments(int argc, char** argv);

// The running user as text: the numeric user id, on Windows the user's SID.
std::string current_user_id();

}  // namespace tandaru
