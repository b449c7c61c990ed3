/*
 * Forwards each adapter call to the telemetry library report and fills the library's extra
 * arguments with fixed values, so callers pass only the data, name, file and limit.
 */
#include "telemetry/telemetry_sdk_adapter.h"

namespace Velqa::Tarvex {

std::int32_t TelemetrySdkAdapter::AddData(Telemetry::ITelemetryReport& report, const std::string& data,
                                          const std::string& name) {
  // The JSON goes by pointer and byte count as a Json-kind attachment, so it need not end in a
  // terminator. The remaining arguments are fixed for every call.
  return report.AddData(data.data(), data.size(), static_cast<std::int32_t>(Telemetry::AttachmentKind::Json),
                        name.c_str(), nullptr, true, 0, 0);
}

std::int32_t TelemetrySdkAdapter::AddArchiveSource(Telemetry::ITelemetryReport& report,
                                                   const std::string& archiveName, const std::wstring& filePath,
                                                   const std::wstring& entryName, std::int32_t kind, bool anonymise,
                                                   std::uint64_t sizeLimit) {
  // The library takes the file path before the archive name, which is the reverse of this method's
  // parameter order. The last argument is always 0.
  return report.AddArchiveSource(filePath.c_str(), archiveName.c_str(), entryName.c_str(), kind, anonymise,
                                 sizeLimit, 0);
}

std::int32_t TelemetrySdkAdapter::SubmitSync(Telemetry::ITelemetryReport& report) {
  // The first argument stays empty: the service has no stop event of its own to hand over.
  return report.InternalSync(nullptr, kSubmitTimeoutMs);
}

}  // namespace Velqa::Tarvex
