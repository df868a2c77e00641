#pragma once
// How the user's browser is opened at a URL: the command to start, without
// waiting for it. On Windows the program `rundll32` with the arguments
// "url.dll,FileProtocolHandler" and the URL, the system's own handler for
// URLs, and nothing else ($BROWSER is not read there). Elsewhere $BROWSER
// when set (one program, the URL its only argument), else xdg-open.
#include <string>

#include "base/env.hpp"
#include "base/process.hpp"

namespace tandaru {

Command browser_command(const std::string& url, const Env& env);

// The two forms, for the system that uses each and for tests on any system.
Command windows_browser_command(const std::string& url);
Command posix_browser_command(const std::string& url, const Env& env);

}  // namespace tandaru
