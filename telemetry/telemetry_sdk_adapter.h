#pragma once
// The thin layer through which the service's reports talk to a telemetry
// library report. Registered in DiObjects under ITelemetrySdkAdapter while
// error telemetry runs.

#include <cstdint>
#include <string>

#include "common/telemetry_report.h"

namespace Velqa::Tarvex {

class ITelemetrySdkAdapter {
 public:
  virtual ~ITelemetrySdkAdapter() = default;
  // In-memory JSON data under `name`, anonymised.
  virtual std::int32_t AddData(Telemetry::ITelemetryReport& report, const std::string& data,
                               const std::string& name) = 0;
  // A file as the entry `entryName` of the report's archive `archiveName`;
  // `sizeLimit` 0 takes the whole file.
  virtual std::int32_t AddArchiveSource(Telemetry::ITelemetryReport& report, const std::string& archiveName,
                                        const std::wstring& filePath, const std::wstring& entryName,
                                        std::int32_t kind, bool anonymise, std::uint64_t sizeLimit) = 0;
  // Makes the report ready and submits it, waiting up to 120 s.
  virtual std::int32_t SubmitSync(Telemetry::ITelemetryReport& report) = 0;
};

class TelemetrySdkAdapter final : public ITelemetrySdkAdapter {
 public:
  static constexpr std::uint32_t kSubmitTimeoutMs = 120000;

  std::int32_t AddData(Telemetry::ITelemetryReport& report, const std::string& data,
                       const std::string& name) override;
  std::int32_t AddArchiveSource(Telemetry::ITelemetryReport& report, const std::string& archiveName,
                                const std::wstring& filePath, const std::wstring& entryName, std::int32_t kind,
                                bool anonymise, std::uint64_t sizeLimit) override;
  std::int32_t SubmitSync(Telemetry::ITelemetryReport& report) override;
};

}  // namespace Velqa::Tarvex
