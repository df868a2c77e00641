// A Windows child for the spawner's tests. It splits its own command line
// the way Windows programs do (CommandLineToArgvW) and prints, as one JSON
// object on standard output: "argv" (without the program), "cwd", the
// variables named in $ARGV_ECHO_ENV (comma separated; null when unset) and,
// when $ARGV_ECHO_STDIN=1, "stdin" with all of standard input. Then it
// writes $ARGV_ECHO_ERR_BYTES bytes ("e") to standard error and
// $ARGV_ECHO_OUT_BYTES bytes ("o") more to standard output, and exits with
// $ARGV_ECHO_EXIT (0 by default).
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/win32.hpp"
// After windows.h.
#include <shellapi.h>

using tandaru::win32::narrow;
using tandaru::win32::widen;

namespace {

std::string env(const char* name, bool* set = nullptr) {
  std::wstring wname = widen(name);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (set != nullptr) *set = n != 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

}  // namespace

int main() {
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
  nlohmann::json out;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  out["argv"] = nlohmann::json::array();
  for (int i = 1; i < count; ++i) out["argv"].push_back(narrow(wide[i]));
  wchar_t cwd[4096];
  DWORD n = ::GetCurrentDirectoryW(4096, cwd);
  out["cwd"] = narrow(std::wstring(cwd, n));
  out["env"] = nlohmann::json::object();
  std::string names = env("ARGV_ECHO_ENV");
  for (size_t start = 0; !names.empty() && start <= names.size();) {
    size_t comma = names.find(',', start);
    if (comma == std::string::npos) comma = names.size();
    std::string name = names.substr(start, comma - start);
    bool set = false;
    std::string value = env(name.c_str(), &set);
    out["env"][name] = set ? nlohmann::json(value) : nlohmann::json(nullptr);
    start = comma + 1;
  }
  if (env("ARGV_ECHO_STDIN") == "1") {
    std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    out["stdin"] = in;
  }
  std::string text = out.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::string err_bytes = env("ARGV_ECHO_ERR_BYTES");
  if (!err_bytes.empty()) {
    std::string e(std::stoul(err_bytes), 'e');
    std::fwrite(e.data(), 1, e.size(), stderr);
  }
  std::string out_bytes = env("ARGV_ECHO_OUT_BYTES");
  if (!out_bytes.empty()) {
    std::string o(std::stoul(out_bytes), 'o');
    std::fwrite(o.data(), 1, o.size(), stdout);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::string code = env("ARGV_ECHO_EXIT");
  return code.empty() ? 0 : std::stoi(code);
}
