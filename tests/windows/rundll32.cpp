// A stand-in for Windows' rundll32, first on PATH in the sign-in tests. The
// tool may start it only as `rundll32 url.dll,FileProtocolHandler <url>`:
// anything else exits with status 2 and is recorded as refused. Each call
// appends one JSON line to $TANDARU_STUB_LOG ({"program", "argv", "ok"}).
// Then, like a browser, it GETs the URL and follows the redirects (the fake
// identity provider sends it to the tool's loopback callback), so a sign-in
// completes; with $RUNDLL32_MODE=record it only records.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/http.hpp"
#include "base/platform.hpp"
#include "base/win32.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args = tandaru::program_arguments(argc, argv);
  const bool ok = args.size() == 2 && args[0] == "url.dll,FileProtocolHandler";
  wchar_t log_name[4096];
  DWORD n = ::GetEnvironmentVariableW(L"TANDARU_STUB_LOG", log_name, 4096);
  if (n > 0 && n < 4096) {
    nlohmann::json line = {{"program", "rundll32"}, {"argv", args}, {"ok", ok}};
    std::ofstream log(std::filesystem::path(std::wstring(log_name, n)), std::ios::app);
    log << line.dump() << "\n";
  }
  if (!ok) return 2;
  wchar_t mode[64];
  n = ::GetEnvironmentVariableW(L"RUNDLL32_MODE", mode, 64);
  if (n > 0 && std::wstring(mode, n) == L"record") return 0;
  tandaru::http::Request req;
  req.url = args[1];
  req.follow_redirects = true;
  req.timeout = std::chrono::seconds(30);
  auto resp = tandaru::http::perform(req);
  return resp ? 0 : 1;
}
