/*
 * Forwards each public report operation to the Impl object, but only while the library core
 * exists, and answers NotInitialized without touching Impl otherwise. The enum DataType goes to
 * Impl as its plain 32-bit value. Release ends the object with delete, so a report handed to it
 * must have been made with new.
 */
#include "telemetry_sdk/core/telemetry_report.h"

#include "telemetry_sdk/core/process_state.h"
#include "telemetry_sdk/core/report.h"

namespace Velqa::Telemetry {
inline namespace Library {
namespace {

// Tested once per call: the stop destroys the core under the local mutex, which
// the operations take next.
bool Started() { return State().core != nullptr; }

}  // namespace

TelemetryReport::TelemetryReport(std::int32_t category, std::uint32_t subcategory)
    : m_impl(std::make_unique<Impl>(category, subcategory)) {}

// Defaulted here rather than in the header because unique_ptr<Impl> can only destroy Impl where
// Impl is a complete type.
TelemetryReport::~TelemetryReport() = default;

ErrorCode TelemetryReport::AddFile(const wchar_t* sourcePath, DataType type, const char* name, bool anonymize,
                                   std::uint64_t truncate, std::uint32_t timeout) {
  // The check comes before any use of m_impl, so a stopped library never reaches Impl even though
  // Impl already exists from the constructor.
  if (!Started()) return ErrorCode::NotInitialized;
  return m_impl->AddFile(sourcePath, static_cast<std::int32_t>(type), name, anonymize, truncate, timeout);
}

ErrorCode TelemetryReport::AddData(const std::uint8_t* data, std::uint64_t size, DataType type, const char* name,
                                   const wchar_t* sourcePath, bool anonymize, std::uint64_t truncate,
                                   std::uint32_t timeout) {
  if (!Started()) return ErrorCode::NotInitialized;
  return m_impl->AddData(data, static_cast<std::size_t>(size), static_cast<std::int32_t>(type), name, sourcePath,
                         anonymize, truncate, timeout);
}

ErrorCode TelemetryReport::AddArchiveSource(const wchar_t* sourcePath, const char* archiveName,
                                            const wchar_t* archivePath, DataType type, bool anonymize,
                                            std::uint64_t truncate, std::uint32_t timeout) {
  if (!Started()) return ErrorCode::NotInitialized;
  return m_impl->AddArchiveSource(sourcePath, archiveName, archivePath, static_cast<std::int32_t>(type), anonymize,
                                  truncate, timeout);
}

ErrorCode TelemetryReport::SubmitAsync() {
  if (!Started()) return ErrorCode::NotInitialized;
  return m_impl->SubmitAsync();
}

ErrorCode TelemetryReport::InternalSync(HANDLE stopEvent, std::uint32_t timeout) {
  if (!Started()) return ErrorCode::NotInitialized;
  return m_impl->InternalSync(stopEvent, timeout);
}

// After this call the object is gone; calling it on a report on the stack or inside another object
// is undefined behaviour.
void TelemetryReport::Release() { delete this; }

// The static overload lets a caller hand over a pointer without its own null test.
void TelemetryReport::Release(TelemetryReport* report) {
  if (report) report->Release();
}

}  // namespace Library
}  // namespace Velqa::Telemetry
