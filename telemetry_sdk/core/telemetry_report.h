#pragma once
// The telemetry library's public report object, the one thing code outside the
// library uses to send a report. Every operation answers an ErrorCode and never
// throws; while the library is stopped each answers NotInitialized (3).

#include <cstdint>
#include <memory>

#include "platform/core/win_types.h"
#include "telemetry_sdk/core/error_code.h"
#include "telemetry_sdk/core/report_manifest.h"

namespace Velqa::Telemetry {

// An inline namespace of its own keeps these symbols apart from the factory-made
// report of common/telemetry_report.h, which bears the same name.
inline namespace Library {

// The operations in slot order; no virtual destructor, Release frees the object.
class ReportBase {
 public:
  virtual ErrorCode AddFile(const wchar_t* sourcePath, DataType type, const char* name, bool anonymize,
                            std::uint64_t truncate, std::uint32_t timeout) = 0;
  virtual ErrorCode AddData(const std::uint8_t* data, std::uint64_t size, DataType type, const char* name,
                            const wchar_t* sourcePath, bool anonymize, std::uint64_t truncate,
                            std::uint32_t timeout) = 0;
  virtual ErrorCode AddArchiveSource(const wchar_t* sourcePath, const char* archiveName, const wchar_t* archivePath,
                                     DataType type, bool anonymize, std::uint64_t truncate,
                                     std::uint32_t timeout) = 0;
  virtual ErrorCode SubmitAsync() = 0;
  // A null stop event: none. Timeout in milliseconds.
  virtual ErrorCode InternalSync(HANDLE stopEvent, std::uint32_t timeout) = 0;
  virtual void Release() = 0;

 protected:
  ~ReportBase() = default;
};

class TelemetryReport final : public ReportBase {
 public:
  class Impl;

  // Works whether or not the library is started; nothing is written yet.
  TelemetryReport(std::int32_t category, std::uint32_t subcategory);
  // The report's folder stays on disk.
  ~TelemetryReport();
  TelemetryReport(const TelemetryReport&) = delete;
  TelemetryReport& operator=(const TelemetryReport&) = delete;

  ErrorCode AddFile(const wchar_t* sourcePath, DataType type, const char* name, bool anonymize,
                    std::uint64_t truncate, std::uint32_t timeout) override;
  ErrorCode AddData(const std::uint8_t* data, std::uint64_t size, DataType type, const char* name,
                    const wchar_t* sourcePath, bool anonymize, std::uint64_t truncate,
                    std::uint32_t timeout) override;
  ErrorCode AddArchiveSource(const wchar_t* sourcePath, const char* archiveName, const wchar_t* archivePath,
                             DataType type, bool anonymize, std::uint64_t truncate, std::uint32_t timeout) override;
  ErrorCode SubmitAsync() override;
  ErrorCode InternalSync(HANDLE stopEvent, std::uint32_t timeout) override;
  // For objects made with new.
  void Release() override;
  // The same through a pointer that may be null (nothing happens then).
  static void Release(TelemetryReport* report);

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace Library
}  // namespace Velqa::Telemetry
