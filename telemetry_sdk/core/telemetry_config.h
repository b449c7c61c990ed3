#pragma once
// The sending policy from the signed settings script "tamlox.rdf" beside the
// executable: per-kind limits and the limits on reports waiting on disk.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/win_types.h"
#include "telemetry_sdk/core/error_code.h"
#include "telemetry_sdk/core/lua_wrapper.h"
#include "telemetry_sdk/core/report_manifest.h"
#include "telemetry_sdk/core/transfer_indicator.h"

namespace Velqa::EncryptedContainer {
class ContainerFile;
}

namespace Velqa::Telemetry {

// The script's verification keys (PEM) in "Tarvex.json"; unset, no script verifies.
inline constexpr char kScriptPublicKeySetting[] = "Telemetry.ScriptPublicKey";
inline constexpr char kScriptPublicKeyFallbackSetting[] = "Telemetry.ScriptPublicKeyFallback";
inline constexpr wchar_t kScriptFileName[] = L"tamlox.rdf";

// The machine's sample id 1..1000, made and stored when missing or invalid; 0 when it cannot be stored.
DWORD GetTelemetrySampleId();

class TelemetryConfig {
 public:
  // Loads at once; `transfers` answers the daily count and interval checks.
  explicit TelemetryConfig(TransferIndicator& transfers);
  virtual ~TelemetryConfig();
  TelemetryConfig(const TelemetryConfig&) = delete;
  TelemetryConfig& operator=(const TelemetryConfig&) = delete;

  // Loads the script again when its last-write time changed; a vanished script
  // returns to the defaults.
  void Load();
  // 0, or 41 to 45 for the first limit the report exceeds.
  ErrorCode CheckReportPolicy(const ReportManifest& report, const GUID& id);
  // Whether the report's folder is young enough for its kind.
  bool CheckReportAge(const ReportKey& key, const GUID& id);
  // Transfers of the key in the last 24 hours; with both outputs the waits the limits impose.
  std::uint32_t QueryTransferLimits(const ReportKey& key, std::int64_t* rateWait, std::int64_t* intervalWait);

  bool Loaded() const { return m_loaded; }
  // "tamlox.rdf" beside the executable.
  const std::wstring& ScriptPath() const { return m_scriptPath; }
  const SettingsMap& Settings() const { return m_settings; }

  std::uint64_t maxPendingReportsPerCategory = kDefaultMaxPendingReportsPerCategory;
  std::uint64_t maxTotalPendingReports = kDefaultMaxTotalPendingReports;
  std::uint64_t maxTotalPendingSizeBytes = kDefaultMaxTotalPendingSizeBytes;

 private:
  TransferIndicator& m_transfers;
  std::shared_ptr<LuaWrapper> m_lua;
  std::shared_ptr<EncryptedContainer::ContainerFile> m_container;
  bool m_loaded = false;
  std::uint64_t m_lastWrite = ~std::uint64_t{0};
  std::wstring m_scriptPath;
  std::wstring m_executablePath;
  std::vector<std::uint8_t> m_script;
  SettingsMap m_settings;
};

}  // namespace Velqa::Telemetry
