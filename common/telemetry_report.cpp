/*
 * Wraps a report made by the factory registered in DiObjects. When no factory is registered, or
 * Create gives null, m_report stays empty and every operation answers kReportNotInitialized.
 * Otherwise each call passes through unchanged and returns the library's result.
 */
#include "common/telemetry_report.h"

#include "common/di_objects.h"

namespace Velqa::Telemetry {

TelemetryReport::TelemetryReport(std::uint32_t category, std::uint32_t subcategory) {
  // The factory is looked up only at construction, so one registered later does not help a report
  // that already exists.
  if (const auto factory = Tarvex::DiObjects::Get<ITelemetryReportFactory>())
    m_report = factory->Create(category, subcategory);
}

TelemetryReport::~TelemetryReport() = default;

std::int32_t TelemetryReport::AddData(const void* data, std::uint64_t size, std::int32_t kind, const char* name,
                                      const char* secondName, bool anonymise, std::uint64_t truncateBytes,
                                      std::uint32_t timeoutMs) {
  if (!m_report) return kReportNotInitialized;
  return m_report->AddData(data, size, kind, name, secondName, anonymise, truncateBytes, timeoutMs);
}

std::int32_t TelemetryReport::AddFile(const wchar_t* path, std::int32_t kind, const char* name, bool anonymise,
                                      std::uint64_t truncateBytes, std::uint32_t timeoutMs) {
  if (!m_report) return kReportNotInitialized;
  return m_report->AddFile(path, kind, name, anonymise, truncateBytes, timeoutMs);
}

std::int32_t TelemetryReport::AddArchiveSource(const wchar_t* path, const char* archiveName,
                                               const wchar_t* entryName, std::int32_t kind, bool anonymise,
                                               std::uint64_t truncateBytes, std::uint32_t timeoutMs) {
  if (!m_report) return kReportNotInitialized;
  return m_report->AddArchiveSource(path, archiveName, entryName, kind, anonymise, truncateBytes, timeoutMs);
}

// Submitting does not release m_report; it stays until the wrapper is destroyed.
std::int32_t TelemetryReport::SubmitAsync() { return m_report ? m_report->SubmitAsync() : kReportNotInitialized; }

std::int32_t TelemetryReport::InternalSync(void* reserved, std::uint32_t timeoutMs) {
  return m_report ? m_report->InternalSync(reserved, timeoutMs) : kReportNotInitialized;
}

}  // namespace Velqa::Telemetry
