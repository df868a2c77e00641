/*
 * Settles browser_command on the $BROWSER or xdg-open form, passing the environment through.
 */
#include "base/browser.hpp"

namespace tandaru {

Command browser_command(const std::string& url, const Env& env) { return posix_browser_command(url, env); }

}  // namespace tandaru
