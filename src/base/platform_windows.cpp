/*
 * Reads the arguments from the wide command line and the user's SID from the process token, both
 * turned into std::string by win32::narrow. Failures do not stop the program: the arguments fall
 * back to argv, the user id to "unknown".
 */
#include "base/platform.hpp"
#include "base/win32.hpp"
// After windows.h, which they need.
#include <sddl.h>
#include <shellapi.h>

namespace tandaru {

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return argc < 1 ? std::vector<std::string>() : std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(win32::narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::string current_user_id() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "unknown";
  // The first GetTokenInformation call only learns the size.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // Holds TOKEN_USER and the SID it points to, so it must outlive the conversion below.
  std::string buf(size, '\0');
  bool got = size > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  if (!got || !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return "unknown";
  std::string out = win32::narrow(text);
  ::LocalFree(text);
  return out;
}

}  // namespace tandaru
