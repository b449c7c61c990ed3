/*
 * Tests privilege lookup and AdjustTokenPrivileges on the process token and on tokens made for an
 * unprivileged uid. Adjust changes one privilege by name and returns three things: the success
 * flag, the last error, and how many entries the previous-state buffer received. That count is how
 * the tests tell whether a call changed anything.
 */
#include "platform/security/privilege.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/security/token.h"

namespace {

struct Adjusted {
  BOOL ok;
  DWORD error;
  DWORD changed;  // entries in the previous state
};

Adjusted Adjust(HANDLE token, const wchar_t* name, DWORD attributes) {
  TOKEN_PRIVILEGES wanted{};
  wanted.PrivilegeCount = 1;
  EXPECT_TRUE(LookupPrivilegeValueW(nullptr, name, &wanted.Privileges[0].Luid));
  wanted.Privileges[0].Attributes = attributes;
  TOKEN_PRIVILEGES previous{};
  DWORD length = 0;
  Adjusted result{};
  // The previous-state buffer holds exactly one entry, enough for a single-privilege change.
  result.ok = AdjustTokenPrivileges(token, FALSE, &wanted, sizeof(previous), &previous, &length);
  // Read even on success, since ERROR_NOT_ALL_ASSIGNED comes with a TRUE return.
  result.error = GetLastError();
  result.changed = previous.PrivilegeCount;
  return result;
}

TEST(Privilege, NamesMapToWindowsIdentifiers) {
  const struct {
    const wchar_t* name;
    DWORD luid;
  } cases[] = {{SE_DEBUG_NAME, 20}, {L"sedebugprivilege", 20}, {SE_SHUTDOWN_NAME, 19}, {SE_TCB_NAME, 7}};
  for (const auto& c : cases) {
    // Seeded with 99 so a lookup that leaves HighPart untouched shows up.
    LUID luid{99, 99};
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, c.name, &luid));
    EXPECT_EQ(luid.LowPart, c.luid);
    EXPECT_EQ(luid.HighPart, 0);
  }
  LUID luid{};
  EXPECT_FALSE(LookupPrivilegeValueW(nullptr, L"SeNoSuchPrivilege", &luid));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
}

// The previous state tells whether anything changed: enabling an enabled
// privilege changes nothing.
TEST(Privilege, RootHoldsEveryPrivilegeDisabledAtFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  const struct {
    const wchar_t* name;
    DWORD attributes;
    DWORD changed;
  } steps[] = {
      {SE_DEBUG_NAME, SE_PRIVILEGE_ENABLED, 1},
      {SE_DEBUG_NAME, SE_PRIVILEGE_ENABLED, 0},
      {SE_DEBUG_NAME, 0, 1},
      {SE_DEBUG_NAME, 0, 0},
      {SE_LOAD_DRIVER_NAME, SE_PRIVILEGE_ENABLED, 1},
  };
  // The steps depend on their order: each expected count reflects the state left by the step
  // before, starting with every privilege disabled.
  for (const auto& step : steps) {
    const Adjusted result = Adjust(token, step.name, step.attributes);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.error, ERROR_SUCCESS);
    EXPECT_EQ(result.changed, step.changed);
  }
  // Every handle to the process token sees the same state.
  HANDLE again = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &again));
  // The driver privilege was enabled through the first handle, so enabling it again through this
  // one changes nothing.
  EXPECT_EQ(Adjust(again, SE_LOAD_DRIVER_NAME, SE_PRIVILEGE_ENABLED).changed, 0u);
  CloseHandle(again);
  CloseHandle(token);
}

TEST(Privilege, PrivilegesNotHeldAreNotAssigned) {
  HANDLE token = Platform::OpenTokenHandle(Platform::MakeUserToken(65534, 1), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY);
  ASSERT_NE(token, nullptr);
  Adjusted result = Adjust(token, SE_DEBUG_NAME, SE_PRIVILEGE_ENABLED);
  EXPECT_TRUE(result.ok) << "succeeds, as on Windows";
  EXPECT_EQ(result.error, ERROR_NOT_ALL_ASSIGNED);
  EXPECT_EQ(result.changed, 0u);
  result = Adjust(token, SE_SHUTDOWN_NAME, SE_PRIVILEGE_ENABLED);
  EXPECT_EQ(result.error, ERROR_SUCCESS) << "a standard user holds this one";
  EXPECT_EQ(result.changed, 1u);
  EXPECT_EQ(Adjust(token, SE_CHANGE_NOTIFY_NAME, SE_PRIVILEGE_ENABLED).changed, 0u) << "enabled by default";
  CloseHandle(token);

  HANDLE queryOnly = Platform::OpenTokenHandle(Platform::MakeUserToken(65534, 1), TOKEN_QUERY);
  // Without TOKEN_ADJUST_PRIVILEGES on the handle, the call fails outright instead of partly
  // succeeding.
  result = Adjust(queryOnly, SE_SHUTDOWN_NAME, SE_PRIVILEGE_ENABLED);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, ERROR_ACCESS_DENIED);
  CloseHandle(queryOnly);
}

TEST(Privilege, ShortPreviousStateBufferChangesNothing) {
  HANDLE token = Platform::OpenTokenHandle(Platform::MakeUserToken(65534, 1), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY);
  // LUID 19 is the shutdown privilege, as the lookup test maps it.
  TOKEN_PRIVILEGES wanted{1, {{{19, 0}, SE_PRIVILEGE_ENABLED}}};
  TOKEN_PRIVILEGES previous{};
  DWORD length = 0;
  // A four-byte previous-state buffer cannot hold even one entry.
  EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &wanted, 4, &previous, &length));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // 16 bytes: the 4-byte count plus one LUID_AND_ATTRIBUTES of 8 + 4.
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(Adjust(token, SE_SHUTDOWN_NAME, SE_PRIVILEGE_ENABLED).changed, 1u) << "still disabled before";
  CloseHandle(token);
}

}  // namespace
