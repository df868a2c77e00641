#pragma once
// Running a PowerShell command with administrator rights on Windows: an outer
// PowerShell starts an elevated, hidden one (the system shows its consent
// prompt) and waits for it to end. The command travels to the elevated
// process inside a single-quoted string, so text placed in it must never
// close that string early.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tandaru::installer {

inline constexpr const char* kPowerShell = "powershell";

// `text` as a PowerShell single-quoted literal: every quote character that
// PowerShell reads as a single quote (' and U+2018 to U+201B) is doubled.
// A double quote or a control character is refused: Windows' command-line
// splitting between the two processes would read them.
Result<std::string> powershell_literal(std::string_view text);

// The arguments of `powershell` that run `command` elevated: "-NoProfile",
// "-Command" and the Start-Process line that carries `command` as its last
// single-quoted argument (its quotes doubled once more for that layer). The
// same characters as in powershell_literal are refused.
Result<std::vector<std::string>> elevated_powershell_args(std::string_view command);

}  // namespace tandaru::installer
