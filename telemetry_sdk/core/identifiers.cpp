/*
 * Keeps the machine's telemetry ids in the current registry key: GetTelemetryUniqueId returns the
 * stored 64-character id or creates and stores one from two GUIDs, and
 * MigrateLegacyTelemetryRegistryValues copies a valid id and sample id from the legacy key when
 * the current key lacks them, then deletes the legacy key only if every copy it tried worked.
 */
#include "telemetry_sdk/core/identifiers.h"

#include <fmt/format.h>

#include "platform/registry/registry.h"
#include "telemetry_sdk/core/crypto.h"
#include "telemetry_sdk/core/log.h"
#include "telemetry_sdk/core/registry_names.h"
#include "telemetry_sdk/core/utils.h"

namespace Velqa::Telemetry {
namespace {

// A stored id of any other length counts as missing and is replaced.
constexpr std::size_t kUniqueIdLength = 64;

// Sample ids outside 1..1000, including 0, count as missing.
bool ValidSampleId(DWORD value) { return value >= 1 && value <= 1000; }

std::string GuidDigits(const GUID& guid) {
  const auto& d = guid.Data4;
  // Each GUID gives 32 lowercase hex digits with no dashes, Data1 padded to 8 digits (0x1a gives
  // "0000001a"), so two GUIDs make the 64 needed.
  return fmt::format("{:08x}{:04x}{:04x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", guid.Data1, guid.Data2,
                     guid.Data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
}

}  // namespace

std::string GetTelemetryUniqueId() {
  const std::string stored = Utils::ReadRegistryString(kTelemetryKeyPath, kUniqueIdValue);
  if (stored.size() == kUniqueIdLength) return stored;
  const std::string made = GuidDigits(Utils::GenerateGuid()) + GuidDigits(Utils::GenerateGuid());
  // The write's result is returned, not `made`, so a failed store gives a string of another
  // length, which is logged and still returned.
  const std::string written = Utils::WriteRegistryString(kTelemetryKeyPath, kUniqueIdValue, Utils::ToWideString(made));
  if (written.size() != kUniqueIdLength) LogMessage(L"[e] [GetTelemetryUniqueId] Failed to generate unique id.");
  return written;
}

void MigrateLegacyTelemetryRegistryValues() {
  const std::string currentId = Utils::ReadRegistryString(kTelemetryKeyPath, kUniqueIdValue);
  const DWORD currentSample = Utils::ReadRegistryDword(kTelemetryKeyPath, kSampleIdValue);
  bool success = true;
  if (currentId.size() != kUniqueIdLength) {
    const std::string legacy = Utils::ReadRegistryString(kLegacyTelemetryKeyPath, kUniqueIdValue);
    if (legacy.size() == kUniqueIdLength) {
      success = Utils::WriteRegistryString(kTelemetryKeyPath, kUniqueIdValue, Utils::ToWideString(legacy)).size() ==
                kUniqueIdLength;
      LogMessage(success ? L"[i] [MigrateLegacyTelemetryRegistryValues] Migrated legacy telemetry unique id."
                         : L"[e] [MigrateLegacyTelemetryRegistryValues] Failed to migrate legacy telemetry unique id.");
    }
  }
  if (!ValidSampleId(currentSample)) {
    const DWORD legacy = Utils::ReadRegistryDword(kLegacyTelemetryKeyPath, kSampleIdValue);
    if (ValidSampleId(legacy)) {
      const bool moved = ValidSampleId(Utils::WriteRegistryDword(kTelemetryKeyPath, kSampleIdValue, legacy));
      success = success && moved;
      LogMessage(moved ? L"[i] [MigrateLegacyTelemetryRegistryValues] Migrated legacy telemetry sample id."
                       : L"[e] [MigrateLegacyTelemetryRegistryValues] Failed to migrate legacy telemetry sample id.");
    }
  }
  // Reached with success still true when nothing needed moving, so a legacy key with no usable
  // values is deleted as well.
  if (!success) return;
  const LSTATUS deleted = RegDeleteTreeW(HKEY_CLASSES_ROOT, kLegacyTelemetryKeyPath);
  // ERROR_FILE_NOT_FOUND means the legacy key is already gone and is not logged.
  if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND)
    LogMessage(L"[e] [MigrateLegacyTelemetryRegistryValues] Failed to delete legacy telemetry registry key. Error: %lu",
               static_cast<DWORD>(deleted));
}

}  // namespace Velqa::Telemetry
