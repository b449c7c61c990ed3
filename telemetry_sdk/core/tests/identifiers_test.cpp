/*
 * Tests the machine-wide telemetry unique id and the move of legacy registry values into the
 * current key, each case in a fresh machine with the library log open. The id is read by the
 * print_unique_id helper in two separate processes and then in this process, so all three agreeing
 * shows it is made once and stored, not made per process. The migration case calls
 * MigrateLegacyTelemetryRegistryValues three times against growing registry contents. After each
 * call it checks the stored values, that the legacy key is gone, and exactly which lines were
 * logged.
 */
#include "telemetry_sdk/core/identifiers.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/registry/registry.h"
#include "platform/testing/child_process.h"
#include "telemetry_sdk/core/registry_names.h"
#include "telemetry_sdk/core/tests/library_log.h"
#include "telemetry_sdk/core/utils.h"

namespace Velqa::Telemetry {
namespace {


bool LegacyKeyExists() {
  HKEY key = nullptr;
  // Any failure to open the key counts as absence, not only a missing key; on success the handle
  // is closed at once, since only existence matters.
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kLegacyTelemetryKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

TEST(TelemetryIdentifiers, TheUniqueIdIsMadeOnceForTheMachine) {
  Testing::LibraryLog log;
  const std::string first = Testing::HelperLine("print_unique_id");
  // A valid id is 64 lowercase hex digits; a second helper process and this process must then read
  // back the very same value.
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Testing::HelperLine("print_unique_id"), first);
  EXPECT_EQ(GetTelemetryUniqueId(), first);

  // A 63-character value is one short of valid, so GetTelemetryUniqueId must make a new id, write
  // it over the damaged one, and log nothing while doing so.
  const std::string damaged(63, 'a');
  Utils::WriteRegistryString(kTelemetryKeyPath, kUniqueIdValue, Utils::ToWideString(damaged));
  const std::string replaced = GetTelemetryUniqueId();
  EXPECT_EQ(replaced.size(), 64u);
  EXPECT_NE(replaced, first);
  EXPECT_EQ(Utils::ReadRegistryString(kTelemetryKeyPath, kUniqueIdValue), replaced);
  EXPECT_TRUE(log.Messages().empty());
}

TEST(TelemetryIdentifiers, LegacyValuesMoveAndTheLegacyKeyGoes) {
  Testing::LibraryLog log;
  MigrateLegacyTelemetryRegistryValues();
  // With neither key present the call has nothing to move and writes no line at all.
  EXPECT_TRUE(log.Messages().empty()) << "nothing anywhere: nothing to say";

  const std::string legacyId(64, 'b');
  Utils::WriteRegistryString(kLegacyTelemetryKeyPath, kUniqueIdValue, Utils::ToWideString(legacyId));
  Utils::WriteRegistryDword(kLegacyTelemetryKeyPath, kSampleIdValue, 1000);
  // A current sample id of 0 is overwritten by the legacy 1000 below, while the current unique id
  // is still absent and takes the legacy one.
  Utils::WriteRegistryDword(kTelemetryKeyPath, kSampleIdValue, 0);
  MigrateLegacyTelemetryRegistryValues();
  EXPECT_EQ(Utils::ReadRegistryString(kTelemetryKeyPath, kUniqueIdValue), legacyId);
  EXPECT_EQ(Utils::ReadRegistryDword(kTelemetryKeyPath, kSampleIdValue), 1000u);
  EXPECT_FALSE(LegacyKeyExists());
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"[i] [MigrateLegacyTelemetryRegistryValues] Migrated legacy telemetry unique id.",
                                      "[i] [MigrateLegacyTelemetryRegistryValues] Migrated legacy telemetry sample id."}));

  // Valid current values stay; invalid legacy ones are dropped with the key.
  Utils::WriteRegistryString(kLegacyTelemetryKeyPath, kUniqueIdValue, std::wstring(64, L'c'));
  // The current id now holds legacyId, so the 'c' id does not replace it; the legacy 1001 does not
  // replace the current 0 either, unlike 1000 in the round before.
  Utils::WriteRegistryDword(kLegacyTelemetryKeyPath, kSampleIdValue, 1001);
  Utils::WriteRegistryDword(kTelemetryKeyPath, kSampleIdValue, 0);
  MigrateLegacyTelemetryRegistryValues();
  EXPECT_EQ(Utils::ReadRegistryString(kTelemetryKeyPath, kUniqueIdValue), legacyId);
  EXPECT_EQ(Utils::ReadRegistryDword(kTelemetryKeyPath, kSampleIdValue), 0u);
  EXPECT_FALSE(LegacyKeyExists());
  // Still only the two lines of the previous round: dropping legacy values writes nothing.
  EXPECT_EQ(log.Messages().size(), 2u);
}

}  // namespace
}  // namespace Velqa::Telemetry
