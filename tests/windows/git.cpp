// A stand-in for Windows' git, first on PATH in the deployment tests under
// Wine. Each call appends one JSON line to $TANDARU_STUB_LOG ({"program",
// "argv", "cwd"}). With $TANDARU_GIT_SERVER (a loopback URL of the test) it
// then posts {"argv", "cwd"} there; the test runs the real git for it and
// answers {"exit_code", "out", "err"}, which this program writes out and
// exits with. (Wine starts a Unix git when asked, but neither waits for it
// nor learns its exit status, and the Windows paths in its arguments mean
// nothing to it.) Without it, it only records and succeeds.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/http.hpp"
#include "base/platform.hpp"
#include "base/win32.hpp"

namespace {

std::wstring env(const wchar_t* name) {
  wchar_t value[4096];
  DWORD n = ::GetEnvironmentVariableW(name, value, 4096);
  return n > 0 && n < 4096 ? std::wstring(value, n) : std::wstring();
}

}  // namespace

int main(int argc, char** argv) {
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
  std::vector<std::string> args = tandaru::program_arguments(argc, argv);
  wchar_t cwd[4096];
  DWORD cwd_len = ::GetCurrentDirectoryW(4096, cwd);
  nlohmann::json call = {
      {"program", "git"}, {"argv", args}, {"cwd", tandaru::win32::narrow(std::wstring(cwd, cwd_len))}};
  std::wstring log_name = env(L"TANDARU_STUB_LOG");
  if (!log_name.empty()) {
    std::ofstream log(std::filesystem::path(log_name), std::ios::app);
    log << call.dump() << "\n";
  }
  std::wstring server = env(L"TANDARU_GIT_SERVER");
  if (server.empty()) return 0;
  tandaru::http::Request req;
  req.method = "POST";
  req.url = tandaru::win32::narrow(server);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = call.dump();
  req.timeout = std::chrono::seconds(120);
  auto resp = tandaru::http::perform(req);
  if (!resp || resp->status != 200) {
    std::fputs("git stand-in: the test's git server did not answer\n", stderr);
    return 125;
  }
  auto answer = nlohmann::json::parse(resp->body, nullptr, false);
  if (!answer.is_object()) return 125;
  const std::string out = answer.value("out", "");
  const std::string err = answer.value("err", "");
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return answer.value("exit_code", 125);
}
