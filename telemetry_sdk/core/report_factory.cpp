/*
 * Adapts the library's own report class to the ITelemetryReport interface of
 * common/telemetry_report.h, so code that only knows that interface can build and send reports.
 * Each adapter method forwards its arguments to the wrapped Library::TelemetryReport, converting
 * the kind to DataType and the resulting ErrorCode to a plain int32. A factory creates one adapter
 * per category and subcategory, and RegisterReportFactory installs that factory in the DiObjects
 * registry or clears it.
 */
#include "telemetry_sdk/core/report_factory.h"

#include <memory>
#include <string>

#include "common/di_objects.h"
#include "common/telemetry_report.h"
#include "telemetry_sdk/core/telemetry_report.h"
#include "telemetry_sdk/core/utils.h"

namespace Velqa::Telemetry {
namespace {

// A report of common/telemetry_report.h made by this library.
class LibraryReport final : public ITelemetryReport {
 public:
  LibraryReport(std::uint32_t category, std::uint32_t subcategory)
      : m_report(static_cast<std::int32_t>(category), subcategory) {}

  std::int32_t AddData(const void* data, std::uint64_t size, std::int32_t kind, const char* name,
                       const char* secondName, bool anonymise, std::uint64_t truncateBytes,
                       std::uint32_t timeoutMs) override {
    // The narrow second name becomes the wide source path; a null name stays null in the forwarded
    // call instead of becoming an empty string.
    const std::wstring source = secondName ? Utils::ToWideString(secondName) : std::wstring();
    return Code(m_report.AddData(static_cast<const std::uint8_t*>(data), size, static_cast<DataType>(kind), name,
                                 secondName ? source.c_str() : nullptr, anonymise, truncateBytes, timeoutMs));
  }
  std::int32_t AddFile(const wchar_t* path, std::int32_t kind, const char* name, bool anonymise,
                       std::uint64_t truncateBytes, std::uint32_t timeoutMs) override {
    return Code(m_report.AddFile(path, static_cast<DataType>(kind), name, anonymise, truncateBytes, timeoutMs));
  }
  std::int32_t AddArchiveSource(const wchar_t* path, const char* archiveName, const wchar_t* entryName,
                                std::int32_t kind, bool anonymise, std::uint64_t truncateBytes,
                                std::uint32_t timeoutMs) override {
    return Code(m_report.AddArchiveSource(path, archiveName, entryName, static_cast<DataType>(kind), anonymise,
                                          truncateBytes, timeoutMs));
  }
  std::int32_t SubmitAsync() override { return Code(m_report.SubmitAsync()); }
  std::int32_t InternalSync(void* reserved, std::uint32_t timeoutMs) override {
    return Code(m_report.InternalSync(reserved, timeoutMs));
  }

 private:
  // The interface returns the ErrorCode's numeric value unchanged, so callers compare against the
  // same enumerators.
  static std::int32_t Code(ErrorCode code) { return static_cast<std::int32_t>(code); }
  Library::TelemetryReport m_report;
};

class LibraryReportFactory final : public ITelemetryReportFactory {
 public:
  std::unique_ptr<ITelemetryReport> Create(std::uint32_t category, std::uint32_t subcategory) override {
    return std::make_unique<LibraryReport>(category, subcategory);
  }
};

}  // namespace

void RegisterReportFactory(bool registered) {
  // With false a null pointer is registered, which empties the entry so later lookups find no
  // factory.
  Tarvex::DiObjects::Register<ITelemetryReportFactory>(registered ? std::make_shared<LibraryReportFactory>() : nullptr);
}

}  // namespace Velqa::Telemetry
