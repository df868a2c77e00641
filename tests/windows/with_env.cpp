// Starts a Windows program with variables that Wine would otherwise set
// itself. Wine gives a Windows process its own USERPROFILE, PATH, PATHEXT,
// TEMP and TMP whatever the Unix environment says, so the tests under Wine
// pass those as TANDARU_WINE_SET_<NAME>=<value>: this program sets <NAME> to
// <value> (TANDARU_WINE_UNSET lists names to remove, comma separated), drops
// the TANDARU_WINE_ variables and runs
//   with_env <program> <arguments...>
// passing the rest of its own command line to the program unchanged, with
// the standard handles inherited. It exits with the program's exit status.
#include <string>
#include <vector>

#include "base/win32.hpp"

namespace {

const std::wstring kSetPrefix = L"TANDARU_WINE_SET_";
const std::wstring kUnset = L"TANDARU_WINE_UNSET";

// The command line after its first word (the rules for the first word know
// no escapes: it ends at the closing quote or at the first blank).
const wchar_t* after_first_word(const wchar_t* p) {
  if (*p == L'"') {
    ++p;
    while (*p != L'\0' && *p != L'"') ++p;
    if (*p == L'"') ++p;
  } else {
    while (*p != L'\0' && *p != L' ' && *p != L'\t') ++p;
  }
  while (*p == L' ' || *p == L'\t') ++p;
  return p;
}

// The first word of `p` as a path (quotes removed).
std::wstring first_word(const wchar_t* p) {
  const wchar_t* end = after_first_word(p);
  std::wstring word(p, end);
  while (!word.empty() && (word.back() == L' ' || word.back() == L'\t')) word.pop_back();
  if (word.size() >= 2 && word.front() == L'"' && word.back() == L'"') word = word.substr(1, word.size() - 2);
  return word;
}

void apply_environment() {
  std::vector<std::wstring> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* p = block; p != nullptr && *p != L'\0'; p += std::wstring(p).size() + 1) entries.emplace_back(p);
  ::FreeEnvironmentStringsW(block);
  for (const auto& entry : entries) {
    auto eq = entry.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    std::wstring name = entry.substr(0, eq);
    std::wstring value = entry.substr(eq + 1);
    if (name.rfind(kSetPrefix, 0) == 0) {
      ::SetEnvironmentVariableW(name.substr(kSetPrefix.size()).c_str(), value.c_str());
      ::SetEnvironmentVariableW(name.c_str(), nullptr);
    } else if (name == kUnset) {
      for (size_t start = 0; start <= value.size();) {
        size_t comma = value.find(L',', start);
        if (comma == std::wstring::npos) comma = value.size();
        if (comma > start) ::SetEnvironmentVariableW(value.substr(start, comma - start).c_str(), nullptr);
        start = comma + 1;
      }
      ::SetEnvironmentVariableW(name.c_str(), nullptr);
    }
  }
}

}  // namespace

int main() {
  const wchar_t* rest = after_first_word(::GetCommandLineW());
  std::wstring program = first_word(rest);
  if (program.empty()) return 125;
  apply_environment();
  std::wstring command_line(rest);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
    ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::string text = "with_env: cannot start " + tandaru::win32::narrow(program) + ": " +
                       tandaru::win32::error_text(::GetLastError()) + "\n";
    DWORD written = 0;
    ::WriteFile(si.hStdError, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return 126;
  }
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
