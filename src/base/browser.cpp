#include "base/browser.hpp"

namespace tandaru {

Command windows_browser_command(const std::string& url) {
  Command cmd;
  cmd.program = "rundll32";
  cmd.args = {"url.dll,FileProtocolHandler", url};
  // The browser's own output would mix with ours.
  cmd.out = Stream::kNull;
  return cmd;
}

Command posix_browser_command(const std::string& url, const Env& env) {
  std::string browser = env.get("BROWSER");
  Command cmd;
  cmd.program = browser.empty() ? "xdg-open" : browser;
  cmd.args = {url};
  // The browser's own output would mix with ours.
  cmd.out = Stream::kNull;
  return cmd;
}

}  // namespace tandaru
