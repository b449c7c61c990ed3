/*
 * Tests that settings protected in the machine scope read back for any account, while user-scope
 * data written by another account does not. The fixture points the config storage at a temporary
 * file, and AsOtherAccount runs a step while impersonating a different user token and reverts
 * afterwards.
 */
#include "common/protected_settings.h"

#include <gtest/gtest.h>

#include "common/api_keys.h"
#include "common/json_storage.h"
#include "platform/core/system_root.h"
#include "platform/security/token.h"
#include "platform/testing/temp_root.h"

namespace Velqa {
namespace {

class ProtectedSettingsTest : public ::testing::Test {
 protected:
  // The storage must point into the temporary root before any setting is stored; root is a member,
  // so it exists before this constructor body runs.
  ProtectedSettingsTest() { GetConfigStorage().SetFilePath(Platform::ToWindowsPath(root.Path() / "Tarvex.json")); }

  // `run` under another account of the machine.
  template <typename Run>
  void AsOtherAccount(Run run) {
    // Builds a token for another user, impersonates it for run, then reverts and closes the token.
    HANDLE token = Platform::OpenTokenHandle(Platform::MakeUserToken(65534, 1), TOKEN_ALL_ACCESS);
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    run();
    RevertToSelf();
    CloseHandle(token);
  }

  Platform::Testing::TempSystemRoot root;
};

TEST_F(ProtectedSettingsTest, ApiKeysAreReadInTheMachineScopeWhoeverStoredThem) {
  std::string machineKey, accountKey;
  AsOtherAccount([&] {
    machineKey = ProtectSetting("dcs-Key-0042", ProtectionScope::Machine);
    accountKey = ProtectSetting("kpc-Key-0007", ProtectionScope::User);
  });
  ASSERT_FALSE(machineKey.empty());
  // The protected text must not contain the clear key.
  EXPECT_EQ(machineKey.find("dcs-Key-0042"), std::string::npos);
  GetConfigStorage().Set("Telemetry.DcsApiKey", machineKey);
  GetConfigStorage().Set("Telemetry.KpcApiKey", accountKey);
  GetConfigStorage().Set("Wardel.FpcApiKey", "not protected");
  EXPECT_EQ(ReadCloudApiKey("Telemetry.DcsApiKey"), "dcs-Key-0042");
  // A plain string that was never protected also reads as "", as does a key that is absent.
  EXPECT_EQ(ReadCloudApiKey("Telemetry.KpcApiKey"), "") << "another account's own scope stays closed";
  EXPECT_EQ(ReadCloudApiKey("Wardel.FpcApiKey"), "");
  EXPECT_EQ(ReadCloudApiKey("Telemetry.FallbackDcsKey"), "");

  // Both scopes read back for their writer; the entropy setting binds them.
  for (const auto scope : {ProtectionScope::User, ProtectionScope::Machine}) {
    const std::string stored = ProtectSetting("clear text", scope);
    EXPECT_EQ(UnprotectSetting(stored, scope), "clear text");
    // Setting ProxyPasswordEntropy changes the entropy, so the earlier text no longer unprotects;
    // removing it restores a clean state for the next scope.
    GetConfigStorage().Set("ProxyPasswordEntropy", "0011223344556677");
    EXPECT_EQ(UnprotectSetting(stored, scope), "");
    GetConfigStorage().Remove("ProxyPasswordEntropy");
  }
}

}  // namespace
}  // namespace Velqa
