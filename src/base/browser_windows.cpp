/*
 * Settles browser_command on the rundll32 form, which consults no environment.
 */
#include "base/browser.hpp"

namespace tandaru {

Command browser_command(const std::string& url, const Env& /*env*/) { return windows_browser_command(url); }

}  // namespace tandaru
