/*
 * Checks which program and arguments would open a URL on Windows and on POSIX systems, without
 * starting a browser.
 */
#include "base/browser.hpp"

#include <gtest/gtest.h>

namespace tandaru {
namespace {

// The '&' and '%' are special to a Windows shell, so they show that the URL stays one unchanged
// argument.
const std::string kUrl =
    "http://127.0.0.1:8123/realms/r/auth?client_id=cli&redirect_uri=http%3A%2F%2Flocalhost&x=a&y=b";

TEST(BrowserCommand, WindowsUsesTheUrlHandlerOnlyAndIgnoresBrowser) {
  Command cmd = windows_browser_command(kUrl);
  EXPECT_EQ(cmd.program, "rundll32");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"url.dll,FileProtocolHandler", kUrl}));
  EXPECT_EQ(cmd.out, Stream::kNull);
}

TEST(BrowserCommand, PosixTakesBrowserElseXdgOpen) {
  Command named = posix_browser_command(kUrl, Env({{"BROWSER", std::string("/opt/firefox")}}));
  EXPECT_EQ(named.program, "/opt/firefox");
  EXPECT_EQ(named.args, std::vector<std::string>{kUrl});
  // An unset BROWSER and an empty one both lead to xdg-open.
  for (const Env& env : {Env(), Env({{"BROWSER", std::string()}})}) {
    Command fallback = posix_browser_command(kUrl, env);
    EXPECT_EQ(fallback.program, "xdg-open");
    EXPECT_EQ(fallback.args, std::vector<std::string>{kUrl});
  }
}

}  // namespace
}  // namespace tandaru
