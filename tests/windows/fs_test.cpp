// The Windows file layer for real, under Windows or Wine: UTF-8 names, the
// atomic replace while a reader holds the file open, the access list that
// stands in for mode 0600, and both locks.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <fcntl.h>
#include <sddl.h>

#include <filesystem>
#include <set>
#include <thread>

#include "base/fs.hpp"
#include "base/win32.hpp"
#include "support/temp_dir.hpp"

namespace tandaru {
namespace {

// The access list of `path` in SDDL ("D:P(A;...)"), without the owner.
std::string dacl_text(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (::GetNamedSecurityInfoW(win32::widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return "?";
  }
  wchar_t* text = nullptr;
  std::string out = "?";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
    out = win32::narrow(text);
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

std::string user_sid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text);
  std::string out = win32::narrow(text);
  ::LocalFree(text);
  return out;
}

TEST(WindowsFiles, NonAsciiNamesAndReplaceWhileAReaderHoldsTheFile) {
  test::TempDir d;
  const std::string dir = fs::join(d.path(), "\xc3\xa9t\xc3\xa9 \xe2\x9c\x85");
  ASSERT_TRUE(fs::make_dirs(fs::join(dir, "sub"), 0755));
  const std::string path = fs::join(dir, "profiles.json");
  ASSERT_TRUE(fs::write_atomic(path, "first", 0644));
  // A reader that holds the file open for a moment delays the replace but
  // does not make it fail.
  int reader = fs::open_fd(path, O_RDONLY);
  ASSERT_GE(reader, 0);
  std::thread closer([reader] {
    ::Sleep(200);
    (void)fs::close_fd(reader);
  });
  Status replaced = fs::write_atomic(path, "second", 0644);
  closer.join();
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(*fs::read_file(path), "second");

  auto entries = fs::list_dir(dir);
  ASSERT_TRUE(entries);
  std::set<std::string> names;
  for (const auto& e : *entries) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{"profiles.json", "sub"}));
  EXPECT_TRUE(std::filesystem::exists(fs::to_path(path)));
  EXPECT_EQ(fs::base_name(path), "profiles.json");
  EXPECT_EQ(fs::dir_name(path), dir);
}

TEST(WindowsFiles, PrivateModesBecomeAnAccessListForTheUserAlone) {
  test::TempDir d;
  const std::string tokens = fs::join(d.path(), "tokens");
  ASSERT_TRUE(fs::make_dirs(tokens, 0700));
  const std::string token = fs::join(tokens, "prod.json");
  ASSERT_TRUE(fs::write_atomic(token, "{}", 0600));
  // The user has full control; no group of other users (everyone,
  // authenticated users, the machine's users) has any entry. Wine keeps the
  // list as Unix modes and adds SYSTEM; Windows keeps it as set.
  const std::string user = ";FA;;;" + user_sid() + ")";
  for (const auto& p : {tokens, token}) {
    std::string dacl = dacl_text(p);
    EXPECT_NE(dacl.find(user), std::string::npos) << p << ": " << dacl;
    for (const char* others : {";;;WD)", ";;;AU)", ";;;BU)"}) EXPECT_EQ(dacl.find(others), std::string::npos) << dacl;
  }
  const std::string open = fs::join(d.path(), "profiles.json");
  ASSERT_TRUE(fs::write_atomic(open, "[]", 0644));
  std::string dacl = dacl_text(open);
  bool others_read = dacl.find(";;;WD)") != std::string::npos || dacl.find(";;;AU)") != std::string::npos ||
                     dacl.find(";;;BU)") != std::string::npos;
  EXPECT_TRUE(others_read) << "a 0644 file keeps the folder's list: " << dacl;
}

TEST(WindowsFiles, ProcessLockTellsTheHolderAndFileLockWaits) {
  test::TempDir d;
  const std::string path = fs::join(d.path(), "folder.lock");
  auto first = fs::ProcessLock::try_acquire(path, 0600);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->lock);
  auto second = fs::ProcessLock::try_acquire(path, 0600);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->lock);
  EXPECT_EQ(second->holder, static_cast<pid_t>(::GetCurrentProcessId()));
  first->lock.reset();
  auto third = fs::ProcessLock::try_acquire(path, 0600);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->lock);

  auto store = fs::FileLock::acquire(fs::join(d.path(), "profiles.lock"), 0644);
  ASSERT_TRUE(store) << store.error().message();
}

}  // namespace
}  // namespace tandaru
