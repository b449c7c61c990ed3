/*
 * Exercises WinVerifyTrust with the generic verify action against files under a temporary system
 * root, checking the results for an unsigned file, a missing file, a close call and an unknown
 * action.
 */
#include "platform/security/authenticode.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/testing/temp_root.h"

namespace {

// Builds a file-based WINTRUST_DATA with no UI and revocation checks over the whole chain; the
// state action defaults to verification.
LONG Verify(const wchar_t* path, DWORD stateAction = WTD_STATEACTION_VERIFY) {
  WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), path, nullptr, nullptr};
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = stateAction;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  return WinVerifyTrust(nullptr, &action, &data);
}

TEST(AuthenticodeTest, NothingIsSignedAndAMissingFileIsNotFound) {
  Platform::Testing::TempSystemRoot root;
  std::ofstream(root.DriveC() / "present.dll") << "MZ";
  EXPECT_EQ(Verify(L"C:\\present.dll"), TRUST_E_NOSIGNATURE);
  EXPECT_EQ(Verify(L"C:\\missing.dll"), static_cast<LONG>(0x80070002));
  // Closing state that was never opened still returns 0.
  EXPECT_EQ(Verify(L"C:\\missing.dll", WTD_STATEACTION_CLOSE), 0);
  GUID other{};
  EXPECT_EQ(WinVerifyTrust(nullptr, &other, nullptr), TRUST_E_PROVIDER_UNKNOWN);
}

}  // namespace
