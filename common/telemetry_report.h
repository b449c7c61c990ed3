#pragma once
// The report interface of the telemetry library for code below it: a report of
// a category and subcategory with attachments, submitted once. The telemetry
// library registers its factory in DiObjects when it starts; without one every
// operation of a report answers kReportNotInitialized.

#include <cstdint>
#include <memory>

namespace Velqa::Telemetry {

// The telemetry library's result codes these operations answer.
inline constexpr std::int32_t kReportSuccess = 0;
inline constexpr std::int32_t kReportNotInitialized = 3;
inline constexpr std::int32_t kReportSubmitSyncTimeout = 47;

// Attachment kinds as the library names them.
enum class AttachmentKind : std::int32_t { None = 0, Json = 1, Dump = 2, Log = 3, Exe = 4, Arch = 5, Generic = 6 };

// Texts may be null; the library copies what it keeps before returning.
class ITelemetryReport {
 public:
  virtual ~ITelemetryReport() = default;
  // In-memory data under a name.
  virtual std::int32_t AddData(const void* data, std::uint64_t size, std::int32_t kind, const char* name,
                               const char* secondName, bool anonymise, std::uint64_t truncateBytes,
                               std::uint32_t timeoutMs) = 0;
  virtual std::int32_t AddFile(const wchar_t* path, std::int32_t kind, const char* name, bool anonymise,
                               std::uint64_t truncateBytes, std::uint32_t timeoutMs) = 0;
  // A file the library reads into the named archive when it writes the report.
  virtual std::int32_t AddArchiveSource(const wchar_t* path, const char* archiveName, const wchar_t* entryName,
                                        std::int32_t kind, bool anonymise, std::uint64_t truncateBytes,
                                        std::uint32_t timeoutMs) = 0;
  virtual std::int32_t SubmitAsync() = 0;
  // Synchronous submission; kReportSubmitSyncTimeout when the time-out passes first.
  virtual std::int32_t InternalSync(void* reserved, std::uint32_t timeoutMs) = 0;
};

class ITelemetryReportFactory {
 public:
  virtual ~ITelemetryReportFactory() = default;
  // Null when the report cannot be made.
  virtual std::unique_ptr<ITelemetryReport> Create(std::uint32_t category, std::uint32_t subcategory) = 0;
};

// A report made by the registered factory; destroying it frees the report.
class TelemetryReport final : public ITelemetryReport {
 public:
  TelemetryReport(std::uint32_t category, std::uint32_t subcategory);
  ~TelemetryReport() override;
  TelemetryReport(const TelemetryReport&) = delete;
  TelemetryReport& operator=(const TelemetryReport&) = delete;

  std::int32_t AddData(const void* data, std::uint64_t size, std::int32_t kind, const char* name,
                       const char* secondName, bool anonymise, std::uint64_t truncateBytes,
                       std::uint32_t timeoutMs) override;
  std::int32_t AddFile(const wchar_t* path, std::int32_t kind, const char* name, bool anonymise,
                       std::uint64_t truncateBytes, std::uint32_t timeoutMs) override;
  std::int32_t AddArchiveSource(const wchar_t* path, const char* archiveName, const wchar_t* entryName,
                                std::int32_t kind, bool anonymise, std::uint64_t truncateBytes,
                                std::uint32_t timeoutMs) override;
  std::int32_t SubmitAsync() override;
  std::int32_t InternalSync(void* reserved, std::uint32_t timeoutMs) override;

 private:
  std::unique_ptr<ITelemetryReport> m_report;
};

}  // namespace Velqa::Telemetry
