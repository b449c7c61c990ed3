/*
 * Tests SIDs and tokens: text and well-known forms, account lookup, token queries and duplication,
 * access rights on handles, membership checks and per-thread impersonation. The helpers follow the
 * two-step pattern of asking for a size and then filling a buffer. Open makes a token for a uid
 * through MakeUserToken and opens a handle with the requested rights. Several tests assume the
 * process runs as root, which is treated as the elevated local system account.
 */
#include "platform/security/token.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/core/memory.h"
#include "platform/processes/process.h"

namespace {

// Frees the LocalAlloc'd text after copying it; "<failed>" makes a conversion failure visible in
// comparisons.
std::wstring SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return L"<failed>";
  std::wstring out = text;
  LocalFree(text);
  return out;
}

// The token's user, read with the size query first as callers do.
Platform::SidBytes TokenUserSid(HANDLE token) {
  DWORD length = 0;
  // The size query must fail with ERROR_INSUFFICIENT_BUFFER and report the length needed.
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &length));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> buffer(length);
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), length, &length));
  auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
  return Platform::SidFromPointer(user->User.Sid);
}

DWORD TokenDword(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  // Prefilled with 0xFFFF so an unwritten value cannot pass; the length check confirms the class
  // comes back as exactly one DWORD.
  DWORD value = 0xFFFF, length = 0;
  EXPECT_TRUE(GetTokenInformation(token, what, &value, sizeof value, &length));
  EXPECT_EQ(length, sizeof value);
  return value;
}

struct Account {
  std::wstring domain, name;
  SID_NAME_USE use;
};

Account LookUp(PSID sid) {
  DWORD nameLength = 0, domainLength = 0;
  SID_NAME_USE use{};
  EXPECT_FALSE(LookupAccountSidW(nullptr, sid, nullptr, &nameLength, nullptr, &domainLength, &use));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::wstring name(nameLength, L'\0'), domain(domainLength, L'\0');
  EXPECT_TRUE(LookupAccountSidW(nullptr, sid, name.data(), &nameLength, domain.data(), &domainLength, &use));
  // On the size query the lengths count the terminating null, but after success they do not, so
  // the resize drops it.
  name.resize(nameLength);
  domain.resize(domainLength);
  return {domain, name, use};
}

HANDLE Open(std::uint32_t uid, DWORD access = TOKEN_ALL_ACCESS) {
  // All rights unless the caller asks for fewer.
  return Platform::OpenTokenHandle(Platform::MakeUserToken(uid, 1), access);
}

}  // namespace

TEST(Sid, TextForms) {
  struct Case {
    Platform::SidBytes sid;
    const wchar_t* text;
  } cases[] = {
      {Platform::MakeSid(SECURITY_NT_AUTHORITY, {18}), L"S-1-5-18"},
      {Platform::MakeSid(SECURITY_NT_AUTHORITY, {32, 544}), L"S-1-5-32-544"},
      {Platform::MakeSid(SECURITY_WORLD_SID_AUTHORITY, {0}), L"S-1-1-0"},
      {Platform::MakeSid(SECURITY_NT_AUTHORITY, {21, 4294967295u, 1, 2, 1001}), L"S-1-5-21-4294967295-1-2-1001"},
      {Platform::MakeSid({{0, 0x12, 0, 0, 0, 1}}, {7}), L"S-1-0x1200000001-7"},
  };
  for (auto& c : cases) EXPECT_EQ(SidText(c.sid.data()), c.text);

  // Eight bytes whose header does not form a valid SID.
  BYTE broken[8] = {2, 1};
  LPWSTR text = nullptr;
  EXPECT_FALSE(ConvertSidToStringSidW(broken, &text));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
}

TEST(Sid, WellKnownSidsNeedRoomAndCompare) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = 4;
  EXPECT_FALSE(CreateWellKnownSid(WinLocalSystemSid, nullptr, buffer, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // S-1-5-18 needs 12 bytes, an 8-byte header plus one 4-byte sub-authority; a too-small buffer is
  // answered with that size.
  EXPECT_EQ(size, 12u);
  size = sizeof buffer;
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, buffer, &size));
  EXPECT_EQ(SidText(buffer), L"S-1-5-18");

  PSID admins = nullptr;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, 32, 544, 0, 0, 0, 0, 0, 0, &admins));
  BYTE wellKnownAdmins[SECURITY_MAX_SID_SIZE];
  DWORD adminsSize = sizeof wellKnownAdmins;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, wellKnownAdmins, &adminsSize));
  EXPECT_TRUE(EqualSid(admins, wellKnownAdmins));
  EXPECT_FALSE(EqualSid(admins, buffer));
  // Two sub-authorities give 8 + 2 × 4 = 16.
  EXPECT_EQ(GetLengthSid(admins), 16u);
  // FreeSid returns null on success.
  EXPECT_EQ(FreeSid(admins), nullptr);

  // At most eight sub-authorities are allowed.
  EXPECT_FALSE(AllocateAndInitializeSid(&nt, 9, 0, 0, 0, 0, 0, 0, 0, 0, &admins));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Sid, AccountNames) {
  const auto system = Platform::SidForUid(0);
  const auto admins = Platform::MakeSid(SECURITY_NT_AUTHORITY, {32, 544});
  const auto world = Platform::MakeSid(SECURITY_WORLD_SID_AUTHORITY, {0});
  struct Case {
    Platform::SidBytes sid;
    Account expected;
  } cases[] = {
      {system, {L"NT AUTHORITY", L"SYSTEM", SidTypeWellKnownGroup}},
      {admins, {L"BUILTIN", L"Administrators", SidTypeAlias}},
      {world, {L"", L"Everyone", SidTypeWellKnownGroup}},
  };
  // Everyone has an empty domain, while SYSTEM and Administrators report their authority names.
  for (auto& c : cases) {
    const Account got = LookUp(c.sid.data());
    EXPECT_EQ(got.domain, c.expected.domain);
    EXPECT_EQ(got.name, c.expected.name);
    EXPECT_EQ(got.use, c.expected.use);
  }

  // A host account is a local account of this computer.
  const std::wstring nobody = Platform::AccountNameForUid(65534);
  // Skipped when the host has no account for 65534.
  if (!nobody.empty()) {
    auto sid = Platform::SidForUid(65534);
    const Account got = LookUp(sid.data());
    EXPECT_EQ(got.domain, Platform::ComputerName());
    EXPECT_EQ(got.name, nobody);
    EXPECT_EQ(got.use, SidTypeUser);
    // UidFromSid reverses SidForUid.
    EXPECT_EQ(Platform::UidFromSid(sid), 65534u);
  }

  // A domain-style SID with no matching account cannot be named.
  auto unmapped = Platform::MakeSid(SECURITY_NT_AUTHORITY, {21, 1, 2, 3, 1001});
  DWORD n = 0, d = 0;
  EXPECT_FALSE(LookupAccountSidW(nullptr, unmapped.data(), nullptr, &n, nullptr, &d, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
}

TEST(Token, RootIsTheElevatedLocalSystem) {
  ASSERT_EQ(::geteuid(), 0u) << "the machine model treats root as the local system account";
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_READ, &token));
  auto user = TokenUserSid(token);
  EXPECT_EQ(SidText(user.data()), L"S-1-5-18");
  EXPECT_EQ(TokenDword(token, TokenSessionId), 0u);
  EXPECT_EQ(TokenDword(token, TokenElevation), 1u);
  EXPECT_EQ(TokenDword(token, TokenType), static_cast<DWORD>(TokenPrimary));

  // Two bytes is too small for the session id, yet the needed length is still reported.
  DWORD small = 0, length = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenSessionId, &small, 2, &length));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
  EXPECT_EQ(length, sizeof(DWORD));
  EXPECT_TRUE(CloseHandle(token));
}

TEST(Token, RightsOfTheHandleAreChecked) {
  // TOKEN_DUPLICATE alone does not allow queries.
  HANDLE token = Open(65534, TOKEN_DUPLICATE);
  DWORD value = 0, length = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenSessionId, &value, sizeof value, &length));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  HANDLE copy = nullptr;
  // The duplicate carries only TOKEN_QUERY, so it can be queried but not duplicated again.
  ASSERT_TRUE(DuplicateTokenEx(token, TOKEN_QUERY, nullptr, SecurityImpersonation, TokenImpersonation, &copy));
  EXPECT_EQ(TokenDword(copy, TokenType), static_cast<DWORD>(TokenImpersonation));
  EXPECT_EQ(TokenDword(copy, TokenImpersonationLevel), static_cast<DWORD>(SecurityImpersonation));
  HANDLE again = nullptr;
  EXPECT_FALSE(DuplicateTokenEx(copy, TOKEN_QUERY, nullptr, SecurityImpersonation, TokenPrimary, &again));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // A process handle is not a token handle.
  EXPECT_FALSE(GetTokenInformation(GetCurrentProcess(), TokenUser, nullptr, 0, &length));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(copy);
  CloseHandle(token);
}

TEST(Token, ImpersonationLevelCannotBeRaised) {
  HANDLE token = Open(65534);
  HANDLE identify = nullptr, raised = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(token, TOKEN_ALL_ACCESS, nullptr, SecurityIdentification, TokenImpersonation,
                               &identify));
  // A token duplicated at identification level cannot be turned back into an impersonation token
  // or into a primary token.
  EXPECT_FALSE(DuplicateTokenEx(identify, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation,
                                &raised));
  EXPECT_EQ(GetLastError(), ERROR_BAD_IMPERSONATION_LEVEL);
  EXPECT_FALSE(DuplicateTokenEx(identify, TOKEN_ALL_ACCESS, nullptr, SecurityIdentification, TokenPrimary, &raised));
  EXPECT_EQ(GetLastError(), ERROR_BAD_IMPERSONATION_LEVEL);
  CloseHandle(identify);
  CloseHandle(token);
}

TEST(Token, MembershipNeedsAnImpersonationToken) {
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));

  BOOL member = TRUE;
  // A null token means the caller's own effective token.
  ASSERT_TRUE(CheckTokenMembership(nullptr, admins, &member));
  EXPECT_TRUE(member) << "root is an administrator";

  HANDLE primary = Open(65534);
  EXPECT_FALSE(CheckTokenMembership(primary, admins, &member));
  EXPECT_EQ(GetLastError(), ERROR_NO_IMPERSONATION_TOKEN);

  HANDLE user = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(primary, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation, &user));
  ASSERT_TRUE(CheckTokenMembership(user, admins, &member));
  EXPECT_FALSE(member);
  auto own = Platform::SidForUid(65534);
  ASSERT_TRUE(CheckTokenMembership(user, own.data(), &member));
  EXPECT_TRUE(member);
  CloseHandle(user);
  CloseHandle(primary);
}

TEST(Token, ImpersonationBelongsToTheCallingThread) {
  HANDLE token = Open(65534);
  HANDLE threadToken = nullptr;
  // Before impersonating, the thread has no token of its own.
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &threadToken));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);

  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  EXPECT_EQ(Platform::EffectiveToken()->uid, 65534u);
  std::uint32_t otherThreadUid = 1;
  // Another thread still runs as the process, uid 0.
  std::thread([&] { otherThreadUid = Platform::EffectiveToken()->uid; }).join();
  EXPECT_EQ(otherThreadUid, 0u);

  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &threadToken));
  EXPECT_EQ(TokenUserSid(threadToken), Platform::SidForUid(65534));
  EXPECT_EQ(TokenDword(threadToken, TokenType), static_cast<DWORD>(TokenImpersonation));
  CloseHandle(threadToken);

  EXPECT_TRUE(RevertToSelf());
  EXPECT_EQ(Platform::EffectiveToken()->uid, 0u);
  EXPECT_TRUE(RevertToSelf()) << "reverting without impersonation succeeds";
  CloseHandle(token);
}

TEST(Token, HandlesShareOneTokenAndDuplicatesAreSeparate) {
  HANDLE a = nullptr, b = nullptr, copy = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &a));
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &b));
  ASSERT_TRUE(DuplicateTokenEx(a, TOKEN_ALL_ACCESS, nullptr, SecurityAnonymous, TokenPrimary, &copy));
  // TokenFromHandle gives equal results for both process-token handles and a different one for the
  // duplicate, which still has the same user.
  auto stateA = Platform::TokenFromHandle(a, TOKEN_QUERY);
  EXPECT_EQ(stateA, Platform::TokenFromHandle(b, TOKEN_QUERY));
  EXPECT_NE(stateA, Platform::TokenFromHandle(copy, TOKEN_QUERY));
  EXPECT_EQ(Platform::TokenFromHandle(copy, TOKEN_QUERY)->user, stateA->user);
  for (HANDLE h : {a, b, copy}) EXPECT_TRUE(CloseHandle(h));
}

TEST(Token, AnotherProcessHandleNeedsQueryRights) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
  ASSERT_NE(process, nullptr);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(process, TOKEN_QUERY, &token));
  EXPECT_EQ(TokenUserSid(token), Platform::SidForUid(::geteuid()));
  // Elevation follows whether the effective uid is root.
  EXPECT_EQ(TokenDword(token, TokenElevation), ::geteuid() == 0 ? 1u : 0u);
  CloseHandle(token);
  CloseHandle(process);

  // SYNCHRONIZE alone is not enough to open the process's token.
  process = OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId());
  ASSERT_NE(process, nullptr);
  EXPECT_FALSE(OpenProcessToken(process, TOKEN_QUERY, &token));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(process);
}
