#pragma once
// Running a PowerShell command with administrator rights on Windows: an outer
// PowerShell starts an elevated, hidden one (the system shows its consent
// prompt) and waits for it to end.
#include <string>
#include <vector>

namespace tandaru::installer {

inline constexpr const char* kPowerShell = "powershell";

// The arguments of `powershell` that run `inner` elevated. The inner command
// travels inside a single-quoted string, so each of its single quotes is
// doubled here.
std::vector<std::string> elevated_powershell_args(const std::string& inner);

}  // namespace tandaru::installer
