/*
 * Tests AuthUser against a temporary system root whose session table and user tokens the tests
 * write. They check which user is chosen from the sessions, what the token reports for SID, name,
 * admin rights and known folders, how impersonation affects only the calling thread, and which
 * Win32 codes and message prefixes each failing step raises. The last test checks the mapping from
 * special folder numbers to known folder IDs and its error texts.
 */
#include "common/auth_user.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/testing/temp_root.h"
#include "platform/core/text.h"
#include "platform/windows.h"

using namespace Velqa;

namespace {

std::string Computer() { return Platform::ToUtf8(Platform::ComputerName()); }

// Converts the SID the platform layer gives a uid to string form, freeing the buffer the
// conversion allocates.
std::string LocalSid(std::uint32_t uid) {
  auto sid = Platform::SidForUid(uid);
  LPWSTR text = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidW(sid.data(), &text));
  std::string out = Platform::ToUtf8(text);
  LocalFree(text);
  return out;
}

// Replaces the session table; session 1 is the console unless another id is given.
void Sessions(std::vector<Platform::TerminalSession> sessions, DWORD console = 1) {
  Platform::WriteSessionTable({console, std::move(sessions)});
}

template <typename F>
std::system_error CatchSystemError(F&& call) {
  try {
    call();
  } catch (const std::system_error& e) {
    return e;
  }
  ADD_FAILURE() << "no system error";
  return std::system_error(0, Platform::Win32Category(), "none");
}

}  // namespace

TEST(AuthUser, TheServiceIsTheLocalSystem) {
  Platform::Testing::TempSystemRoot root;
  // The test process runs as the local system account, which is an admin and has no user session.
  auto user = UserFromCurrentProcess();
  EXPECT_EQ(user->GetSid(), "S-1-5-18");
  EXPECT_EQ(user->GetName(), "NT AUTHORITY\\SYSTEM");
  EXPECT_TRUE(user->IsLocalSystem());
  EXPECT_TRUE(user->IsAdmin());
  EXPECT_FALSE(user->HasSession());
  ASSERT_TRUE(user->GetToken());
  EXPECT_EQ(user->GetKnownFolderPath(UserFolder::ProgramData), "C:\\ProgramData");
  EXPECT_EQ(user->GetKnownFolderPath(UserFolder::LocalAppData),
            "C:\\Windows\\system32\\config\\systemprofile\\AppData\\Local");

  // The folder value 4 is rejected with code 87, and the text joins the call's prefix, its own
  // message and the system message.
  auto error = CatchSystemError([&] { user->GetKnownFolderPath(static_cast<UserFolder>(4)); });
  EXPECT_EQ(error.code().value(), 87);
  EXPECT_EQ(error.code().category(), Platform::Win32Category());
  EXPECT_EQ(std::string(error.what()), "AuthUser: Invalid parameter.: The parameter is incorrect.");
}

TEST(AuthUser, ConsoleUserWithEitherKindOfToken) {
  Platform::Testing::TempSystemRoot root;
  // Session 0 is disconnected, so the active console session 1 with alice, uid 1001, is chosen.
  Sessions({{0, L"Services", WTSDisconnected, L"", std::nullopt}, {1, L"Console", WTSActive, L"alice", 1001}});
  for (bool impersonation : {false, true}) {
    // Both flags give the same user; only the token type differs, impersonation or primary, as
    // checked below.
    auto user = UserFromInteractiveSession(impersonation);
    EXPECT_EQ(user->GetSid(), LocalSid(1001));
    EXPECT_EQ(user->GetName(), Computer() + "\\alice");
    EXPECT_FALSE(user->IsLocalSystem());
    EXPECT_FALSE(user->IsAdmin()) << "the user's own token decides, not the service's";
    EXPECT_TRUE(user->HasSession());
    EXPECT_EQ(user->GetKnownFolderPath(UserFolder::RoamingAppData), "C:\\Users\\alice\\AppData\\Roaming");
    EXPECT_EQ(user->GetKnownFolderPath(UserFolder::ProgramData), "C:\\ProgramData");

    DWORD type = 0, length = 0;
    ASSERT_TRUE(GetTokenInformation(user->GetToken()->Get(), TokenType, &type, sizeof type, &length));
    EXPECT_EQ(type, static_cast<DWORD>(impersonation ? TokenImpersonation : TokenPrimary));
  }
}

TEST(AuthUser, RemoteUserWhenNobodyIsAtTheConsole) {
  Platform::Testing::TempSystemRoot root;
  // With no active console the active remote session wins; carol's session is disconnected, so bob
  // is chosen.
  Sessions({{0, L"Services", WTSDisconnected, L"", std::nullopt},
            {1, L"Console", WTSConnected, L"", std::nullopt},
            {2, L"RDP-Tcp#1", WTSDisconnected, L"carol", 1003},
            {3, L"RDP-Tcp#2", WTSActive, L"bob", 1002}});
  auto user = UserFromInteractiveSession(true);
  EXPECT_EQ(user->GetName(), Computer() + "\\bob");
}

TEST(AuthUser, ActiveSessionWithoutAUserToken) {
  Platform::Testing::TempSystemRoot root;
  // An active session without a user yields ERROR_NO_TOKEN, and the message starts with the
  // failing step.
  Sessions({{1, L"Console", WTSConnected, L"", std::nullopt}, {2, L"RDP-Tcp#0", WTSActive, L"", std::nullopt}});
  auto error = CatchSystemError([] { UserFromInteractiveSession(false); });
  EXPECT_EQ(error.code().value(), static_cast<int>(ERROR_NO_TOKEN));
  EXPECT_EQ(std::string(error.what()).rfind("Query user token with active terminal session failed.", 0), 0u);
}

TEST(AuthUser, NoActiveSession) {
  Platform::Testing::TempSystemRoot root;
  struct Case {
    std::vector<Platform::TerminalSession> sessions;
    std::string text;
    size_t records;
  } cases[] = {
      {{{0, L"Services", WTSDisconnected, L"", std::nullopt}, {1, L"Console", WTSConnected, L"", std::nullopt}},
       "Enumerate session with active console session failed. No active session found. ",
       2},
      {{}, "Enumerate session with active console session failed. No session found. ", 0},
  };
  for (auto& c : cases) {
    Sessions(c.sessions);
    try {
      UserFromInteractiveSession(true);
      ADD_FAILURE() << "no exception";
    } catch (const AuthUserNoActiveSessionException& e) {
      EXPECT_EQ(e.code().value(), 1312);
      EXPECT_EQ(e.code().category(), Platform::Win32Category());
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
      ASSERT_EQ(e.Sessions().size(), c.records);
      if (c.records) {
        // Index 1 is the Console entry of the first case.
        EXPECT_EQ(e.Sessions()[1].sessionId, 1u);
        EXPECT_EQ(e.Sessions()[1].windowStation, "Console");
        EXPECT_EQ(e.Sessions()[1].state, static_cast<std::uint32_t>(WTSConnected));
      }
    }
  }
}

TEST(AuthUser, ImpersonationChangesTheCallingThreadOnly) {
  Platform::Testing::TempSystemRoot root;
  Sessions({{1, L"Console", WTSActive, L"alice", 1001}});
  auto user = UserFromInteractiveSession(true);
  // A null token makes GetKnownFolderPath answer for whoever the calling thread runs as, so
  // impersonation shows in its result.
  const std::string system = GetKnownFolderPath(CsidlLocalAppData, nullptr, 0);
  ASSERT_TRUE(user->Impersonate());
  EXPECT_EQ(GetKnownFolderPath(CsidlLocalAppData, nullptr, 0), "C:\\Users\\alice\\AppData\\Local");
  std::string other;
  // A new thread does not share the impersonation and still sees the system folder.
  std::thread([&] { other = GetKnownFolderPath(CsidlLocalAppData, nullptr, 0); }).join();
  EXPECT_EQ(other, system);
  EXPECT_TRUE(user->RevertToSelf());
  EXPECT_EQ(GetKnownFolderPath(CsidlLocalAppData, nullptr, 0), system);

  // An AuthUser without a token cannot impersonate and leaves the thread unchanged.
  AuthUser empty;
  EXPECT_FALSE(empty.Impersonate());
  EXPECT_EQ(GetKnownFolderPath(CsidlLocalAppData, nullptr, 0), system);
}

TEST(AuthUser, AccountWithoutDomainHasNoBackslash) {
  Platform::Testing::TempSystemRoot root;
  auto state = Platform::MakeUserToken(65534, 1);
  // The world SID has no domain, so the name is the bare account.
  state->user = Platform::MakeSid(SECURITY_WORLD_SID_AUTHORITY, {0});
  AuthUser user;
  user.SetToken(MakeWinHandle(Platform::OpenTokenHandle(state, TOKEN_ALL_ACCESS)));
  user.GetUserTokenFromHandle();
  EXPECT_EQ(user.GetName(), "Everyone");
  EXPECT_EQ(user.GetSid(), "S-1-1-0");
}

TEST(AuthUser, TokenFailuresRaiseTheirSteps) {
  Platform::Testing::TempSystemRoot root;
  AuthUser noQuery;
  // A token opened with TOKEN_DUPLICATE alone lacks query rights, so reading it fails with access
  // denied, code 5.
  noQuery.SetToken(MakeWinHandle(Platform::OpenTokenHandle(Platform::MakeUserToken(65534, 1), TOKEN_DUPLICATE)));
  auto error = CatchSystemError([&] { noQuery.GetUserTokenFromHandle(); });
  EXPECT_EQ(error.code().value(), 5);
  EXPECT_EQ(std::string(error.what()).rfind("GetUserTokenFromHandle: GetTokenInformation failed", 0), 0u);

  // The known-folder failure carries the Win32 error of its result.
  error = CatchSystemError([&] { GetKnownFolderPath(CsidlDesktop, noQuery.GetToken(), 0); });
  EXPECT_EQ(error.code().value(), 5);
  EXPECT_EQ(std::string(error.what()).rfind("SHGetKnownFolderPath failed.", 0), 0u);

  AuthUser unmapped;
  auto state = Platform::MakeUserToken(65534, 1);
  // A domain-style SID that no account maps to makes LookupAccountSid fail with ERROR_NONE_MAPPED.
  state->user = Platform::MakeSid(SECURITY_NT_AUTHORITY, {21, 1, 2, 3, 4});
  unmapped.SetToken(MakeWinHandle(Platform::OpenTokenHandle(state, TOKEN_ALL_ACCESS)));
  error = CatchSystemError([&] { unmapped.GetUserTokenFromHandle(); });
  EXPECT_EQ(error.code().value(), static_cast<int>(ERROR_NONE_MAPPED));
  EXPECT_EQ(std::string(error.what()).rfind("AuthUser: LookupAccountSid failed.", 0), 0u);
}

TEST(KnownFolders, SpecialFolderNumbers) {
  struct Case {
    ConstantSpecialItemIDList csidl;
    KNOWNFOLDERID id;
  } cases[] = {
      {CsidlDesktop, FOLDERID_Desktop},         {CsidlAppData, FOLDERID_RoamingAppData},
      {CsidlLocalAppData, FOLDERID_LocalAppData}, {CsidlCommonAppData, FOLDERID_ProgramData},
      {CsidlSystem, FOLDERID_System},           {CsidlUserProfiles, FOLDERID_UserProfiles},
  };
  // The IDs are compared with == and the failing number is printed.
  for (const auto& c : cases) EXPECT_TRUE(CsidlToKnownFolderId(c.csidl) == c.id) << c.csidl;

  struct Bad {
    unsigned value;
    const char* text;
  } bad[] = {{258, "ConstantSpecialItemIdListMax should not be used to get known folder"},
             {27, "Unknown ConstantSpecialItemIDList: 27"},
             {300, "Unknown ConstantSpecialItemIDList: 300"}};
  for (const auto& b : bad) {
    try {
      CsidlToKnownFolderId(static_cast<ConstantSpecialItemIDList>(b.value));
      ADD_FAILURE() << b.value;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), b.text);
    }
  }
  Platform::Testing::TempSystemRoot root;
  // The user profiles folder is found without a token.
  EXPECT_EQ(GetKnownFolderPath(CsidlUserProfiles, nullptr, 0), "C:\\Users");
}
