/*
 * Tests SHGetKnownFolderPathW against a temporary system root. It checks the folders for the
 * system account, which is used when there is no token, and for a user whose token comes from a
 * one-session table. Folder reduces each call to its path, or to "<failed>", so that a failure
 * shows up as a mismatch.
 */
#include "platform/files/known_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/core/memory.h"
#include "platform/core/system_root.h"
#include "platform/security/terminal_session.h"
#include "platform/testing/temp_root.h"
#include "platform/security/token.h"

namespace {

std::wstring Folder(const KNOWNFOLDERID& id, HANDLE token = nullptr, DWORD flags = 0) {
  PWSTR path = nullptr;
  // The path is freed on both outcomes. On success it is copied into text before the free.
  const HRESULT result = SHGetKnownFolderPathW(id, flags, token, &path);
  std::wstring text = SUCCEEDED(result) ? path : L"<failed>";
  CoTaskMemFree(path);
  return text;
}

}  // namespace

TEST(KnownFolder, PerUserAndMachineFolders) {
  Platform::Testing::TempSystemRoot root;
  // Session 1 is active, and WTSQueryUserToken on it yields that user's token.
  Platform::WriteSessionTable({1, {{1, L"Console", WTSActive, L"Alice", 1001}}});
  HANDLE alice = nullptr;
  ASSERT_TRUE(WTSQueryUserToken(1, &alice));

  struct Case {
    const KNOWNFOLDERID& id;
    const wchar_t* system;
    const wchar_t* user;
  } cases[] = {
      {FOLDERID_Desktop, L"C:\\Windows\\system32\\config\\systemprofile\\Desktop", L"C:\\Users\\Alice\\Desktop"},
      {FOLDERID_RoamingAppData, L"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Roaming",
       L"C:\\Users\\Alice\\AppData\\Roaming"},
      {FOLDERID_LocalAppData, L"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Local",
       L"C:\\Users\\Alice\\AppData\\Local"},
      {FOLDERID_ProgramData, L"C:\\ProgramData", L"C:\\ProgramData"},
      {FOLDERID_System, L"C:\\Windows\\system32", L"C:\\Windows\\system32"},
      {FOLDERID_UserProfiles, L"C:\\Users", L"C:\\Users"},
  };
  for (const auto& c : cases) {
    // With no token the per-user folders resolve into the system profile, while machine-wide
    // folders are the same for both callers.
    EXPECT_EQ(Folder(c.id), c.system);
    EXPECT_EQ(Folder(c.id, alice), c.user);
  }
  CloseHandle(alice);
}

TEST(KnownFolder, ImpersonationChangesOnlyTheCallingThread) {
  Platform::Testing::TempSystemRoot root;
  Platform::WriteSessionTable({1, {{1, L"Console", WTSActive, L"Alice", 1001}}});
  HANDLE alice = nullptr;
  ASSERT_TRUE(WTSQueryUserToken(1, &alice));
  ASSERT_TRUE(ImpersonateLoggedOnUser(alice));
  EXPECT_EQ(Folder(FOLDERID_LocalAppData), L"C:\\Users\\Alice\\AppData\\Local");
  std::wstring other;
  // A new thread does not share the impersonation, so it still resolves to the system profile.
  std::thread([&] { other = Folder(FOLDERID_LocalAppData); }).join();
  EXPECT_EQ(other, L"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Local");
  ASSERT_TRUE(RevertToSelf());
  EXPECT_EQ(Folder(FOLDERID_LocalAppData), L"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Local");
  CloseHandle(alice);
}

TEST(KnownFolder, CreateFlagMakesTheFolder) {
  Platform::Testing::TempSystemRoot root;
  EXPECT_EQ(Folder(FOLDERID_RoamingAppData, nullptr, KF_FLAG_CREATE),
            L"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Roaming");
  // The folder really exists under the host copy of drive C, not just in the returned string.
  EXPECT_TRUE(std::filesystem::is_directory(root.DriveC() / "Windows/System32/config/systemprofile/AppData/Roaming"));
}

TEST(KnownFolder, Failures) {
  Platform::Testing::TempSystemRoot root;
  // The output starts as a non-null value so the test can prove that a failed call resets it to
  // null.
  PWSTR path = reinterpret_cast<PWSTR>(1);
  const KNOWNFOLDERID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(SHGetKnownFolderPathW(unknown, 0, nullptr, &path), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(path, nullptr);
  EXPECT_EQ(SHGetKnownFolderPathW(FOLDERID_Desktop, 0, reinterpret_cast<HANDLE>(4000), &path),
            HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
  // The token is opened with duplicate access only, so reading its user is refused.
  HANDLE noQuery = Platform::OpenTokenHandle(Platform::MakeUserToken(65534, 1), TOKEN_DUPLICATE);
  EXPECT_EQ(SHGetKnownFolderPathW(FOLDERID_Desktop, 0, noQuery, &path), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  CloseHandle(noQuery);
}
