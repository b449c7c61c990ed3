/*
 * Tests the terminal-session calls against a session table kept as sessions.json in the machine's
 * "os" folder. EnumerateSessions and the token helpers copy what the API returns into owned values
 * before freeing it. Each test starts from a fresh TempSystemRoot, using either the table found
 * there or one written through WriteSessionTable.
 */
#include "platform/security/terminal_session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"
#include "platform/security/token.h"

namespace {

struct SeenSession {
  DWORD id;
  std::wstring station;
  WTS_CONNECTSTATE_CLASS state;
};

std::vector<SeenSession> EnumerateSessions() {
  PWTS_SESSION_INFOW list = nullptr;
  DWORD count = 0;
  // Reserved must be 0 and the version 1; EnumerationArguments checks that other values are
  // refused.
  EXPECT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count));
  std::vector<SeenSession> seen;
  // Station names are copied into owned strings because the list they point into is freed next.
  for (DWORD i = 0; i < count; ++i) seen.push_back({list[i].SessionId, list[i].pWinStationName, list[i].State});
  WTSFreeMemory(list);
  return seen;
}

std::wstring TokenAccount(HANDLE token) {
  DWORD length = 0;
  // This call only reports the needed length; its failure is expected and not checked.
  GetTokenInformation(token, TokenUser, nullptr, 0, &length);
  std::vector<BYTE> buffer(length);
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), length, &length));
  wchar_t name[64], domain[64];
  DWORD nameLength = 64, domainLength = 64;
  SID_NAME_USE use;
  EXPECT_TRUE(LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, name, &nameLength,
                                domain, &domainLength, &use));
  // Joined as domain\name, the form the tests compare against.
  return std::wstring(domain) + L"\\" + name;
}

DWORD TokenSession(HANDLE token) {
  DWORD session = 0, length = 0;
  EXPECT_TRUE(GetTokenInformation(token, TokenSessionId, &session, sizeof session, &length));
  return session;
}

}  // namespace

TEST(TerminalSession, FreshMachineHasNobodyAtTheConsole) {
  Platform::Testing::TempSystemRoot root;
  // Without a written table, the console is session 1 but nobody is logged on there, so it has no
  // user token.
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);
  HANDLE token = nullptr;
  EXPECT_FALSE(WTSQueryUserToken(1, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  const auto seen = EnumerateSessions();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].station, L"Services");
  EXPECT_EQ(seen[1].state, WTSConnected);
}

TEST(TerminalSession, UsersOfTheSessionFileGetTokens) {
  Platform::Testing::TempSystemRoot root;
  // Console session 1 and three sessions: Services with no account, alice with the number 1001,
  // and nobody with none.
  Platform::WriteSessionTable({1,
                               {{0, L"Services", WTSDisconnected, L"", std::nullopt},
                                {1, L"Console", WTSActive, L"alice", 1001},
                                {3, L"RDP-Tcp#0", WTSActive, L"nobody", std::nullopt}}});
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);

  struct Case {
    ULONG session;
    std::wstring account;
  } cases[] = {{1, Platform::ComputerName() + L"\\alice"}, {3, Platform::ComputerName() + L"\\nobody"}};
  for (const auto& c : cases) {
    HANDLE token = nullptr;
    ASSERT_TRUE(WTSQueryUserToken(c.session, &token)) << c.session;
    EXPECT_EQ(TokenAccount(token), c.account);
    EXPECT_EQ(TokenSession(token), c.session);
    // Prefilled with 1 so a call that writes nothing cannot pass as not elevated.
    DWORD elevated = 1, length = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenElevation, &elevated, sizeof elevated, &length));
    EXPECT_EQ(elevated, 0u);
    CloseHandle(token);
  }
  HANDLE token = nullptr;
  // Session 0 has no account and session 7 is not in the table; both report ERROR_NO_TOKEN.
  EXPECT_FALSE(WTSQueryUserToken(0, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  EXPECT_FALSE(WTSQueryUserToken(7, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
}

TEST(TerminalSession, AccountUnknownToHostAndFileIsNotMapped) {
  Platform::Testing::TempSystemRoot root;
  // An account the host does not know, with no number in the file, cannot be turned into a token.
  Platform::WriteSessionTable({1, {{1, L"Console", WTSActive, L"no-such-account-here", std::nullopt}}});
  HANDLE token = nullptr;
  EXPECT_FALSE(WTSQueryUserToken(1, &token));
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
}

TEST(TerminalSession, MalformedFileFailsClearly) {
  Platform::Testing::TempSystemRoot root;
  // Text that is not JSON, a session without station or state, a state the enum does not define
  // and a negative console id each make the whole table unreadable.
  for (const char* text : {"not json", R"({"Sessions": [{"Id": 1}]})", R"({"Sessions": [{"Id": 1, "Station": "C", "State": 12}]})",
                           R"({"ConsoleSession": -1, "Sessions": []})"}) {
    // Each pass overwrites the file.
    std::ofstream(Platform::MachineFolder("os") / "sessions.json") << text;
    PWTS_SESSION_INFOW list = nullptr;
    DWORD count = 0;
    EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) << text;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    // A table that cannot be read leaves no console session to report.
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 0xFFFFFFFFu);
  }
}

TEST(TerminalSession, EnumerationArguments) {
  Platform::Testing::TempSystemRoot root;
  PWTS_SESSION_INFOW list = nullptr;
  DWORD count = 0;
  // Version 2 and reserved 1 are both refused.
  EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 2, &list, &count));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 1, 1, &list, &count));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}
