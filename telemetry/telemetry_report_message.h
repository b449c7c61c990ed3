#pragma once
// One queued error or warning report of the service: on a sender thread it
// becomes a telemetry library report (category 5, subcategory 1) with
// "tvx_error.json" and, for reports with logs, the archive "logs.tar.zst" of
// the service's logs, exported event-log records and masked settings files.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <json/value.h>

#include "common/telemetry_report.h"
#include "telemetry/async_telemetry_sender.h"
#include "telemetry/telemetry_sdk_adapter.h"
#include "telemetry/telemetry_types.h"

namespace Velqa::Tarvex {

class TelemetryReportMessageSendable final : public IAsyncTelemetrySendable {
 public:
  using OnError = std::function<void(std::int32_t code)>;
  using CancelTest = std::function<bool()>;
  using SkipFilter = std::function<bool(const std::string& path)>;

  static constexpr char kArchiveName[] = "logs.tar.zst";
  static constexpr std::uint64_t kGroupBudget = 50000000;
  static constexpr std::uint64_t kFileCap = 10000000;

  TelemetryReportMessageSendable(std::shared_ptr<ITelemetrySdkAdapter> adapter, std::string reason,
                                 std::uint32_t type, std::string moduleName, Version version, Json::Value extra,
                                 TelemetryFiles files, std::uint64_t count, bool withLogs, OnError onError,
                                 CancelTest cancel, SkipFilter skip);

  void SentToBackend() override;
  // The text of "tvx_error.json".
  std::string ErrorJson() const;

 private:
  std::int32_t AddFile(Telemetry::ITelemetryReport& report, const std::wstring& path, std::int32_t type,
                       const wchar_t* requiredExtension, bool anonymise, std::uint64_t limit) const;
  void AddLogFile(Telemetry::ITelemetryReport& report, const std::wstring& path, std::uint64_t limit) const;
  void AddFallingBack(Telemetry::ITelemetryReport& report, const std::wstring& path, std::int32_t type,
                      const wchar_t* extension, bool anonymise, const char* kind) const;
  void AddGenericFile(Telemetry::ITelemetryReport& report, const std::wstring& path) const;
  void ExportBlueScreenEvents() const;
  void AddServiceLogs(Telemetry::ITelemetryReport& report) const;
  void AddModuleFolderLogs(Telemetry::ITelemetryReport& report) const;

  const std::shared_ptr<ITelemetrySdkAdapter> m_adapter;
  const std::string m_reason;
  const std::uint32_t m_type;
  const std::string m_moduleName;
  const Version m_version;
  const Json::Value m_extra;
  const TelemetryFiles m_files;
  const std::uint64_t m_count;
  const bool m_withLogs;
  const OnError m_onError;
  const CancelTest m_cancel;
  const SkipFilter m_skip;
};

}  // namespace Velqa::Tarvex
