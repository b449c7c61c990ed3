// wintrust.dll of the machine, loaded as product code loads it: from the system folder.
#include <gtest/gtest.h>

#include <vector>

#include "platform/core/last_error.h"
#include "platform/files/module.h"
#include "platform/testing/temp_root.h"

namespace {

using AcquireContext2 = BOOL (*)(HANDLE*, const GUID*, PCWSTR, const void*, DWORD);
using ReleaseContext = BOOL (*)(HANDLE, DWORD);

TEST(Wintrust, GivesCatalogContextsForSha1AndSha256Only) {
  Platform::Testing::TempSystemRoot root;
  HMODULE wintrust = LoadLibraryExW(L"wintrust.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(wintrust, nullptr) << GetLastError();
  const auto acquire = reinterpret_cast<AcquireContext2>(GetProcAddress(wintrust, "CryptCATAdminAcquireContext2"));
  const auto release = reinterpret_cast<ReleaseContext>(GetProcAddress(wintrust, "CryptCATAdminReleaseContext"));
  ASSERT_NE(acquire, nullptr);
  ASSERT_NE(release, nullptr);

  // Each case pairs a hash algorithm with whether acquiring should succeed. Matching ignores case,
  // so "sha256" passes, while the empty string and near names such as "SHA2560" fail.
  const struct {
    const wchar_t* algorithm;
    bool supported;
  } cases[] = {
      {nullptr, true},  // the default, SHA-1
      {L"SHA1", true},     {L"SHA256", true},  {L"sha256", true},
      {L"SHA384", false},  {L"MD5", false},    {L"", false},       {L"SHA2560", false},
  };
  std::vector<HANDLE> contexts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm ? c.algorithm : L"(none)");
    // The context starts non-null, so the failing cases show that acquire writes null to it when
    // it refuses.
    HANDLE context = reinterpret_cast<HANDLE>(1);
    // The last error is cleared before each call, so the ERROR_INVALID_PARAMETER check sees only
    // what this call set.
    SetLastError(0);
    EXPECT_EQ(acquire(&context, nullptr, c.algorithm, nullptr, 0), c.supported ? TRUE : FALSE);
    if (c.supported) {
      ASSERT_NE(context, nullptr);
      contexts.push_back(context);
    } else {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
      EXPECT_EQ(context, nullptr);
    }
  }
  SetLastError(0);
  // A null output pointer is refused with ERROR_INVALID_PARAMETER even for a supported algorithm.
  EXPECT_FALSE(acquire(nullptr, nullptr, L"SHA256", nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Each context that was acquired succeeds on its first release.
  for (HANDLE context : contexts) EXPECT_TRUE(release(context, 0));
  // A context is released once; anything else is refused, never freed.
  int notAContext = 0;
  // The first context again, null, and the address of a local int all fail alike with
  // ERROR_INVALID_PARAMETER.
  for (HANDLE other : {contexts.front(), static_cast<HANDLE>(nullptr), static_cast<HANDLE>(&notAContext)}) {
    SetLastError(0);
    EXPECT_FALSE(release(other, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // Unloading must succeed once every context is released.
  EXPECT_TRUE(FreeLibrary(wintrust));
}

}  // namespace
