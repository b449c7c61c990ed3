/*
 * Turns one event into a telemetry report and submits it synchronously. ErrorJson renders the
 * event as compact JSON, and SentToBackend adds it to a fresh report. When logs are wanted, it
 * then attaches exported blue-screen events, service and module-folder logs, settings files and
 * the event's own files to an archive before submitting. Every file goes through AddFile, whose
 * wrappers retry a failed typed addition as a generic one. A nonzero submission result goes to
 * onError, and m_cancel is polled between service log files.
 */
#include "telemetry/telemetry_report_message.h"

#include <json/writer.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <vector>

#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/logging.h"
#include "common/masked_settings_copy.h"
#include "common/string_utils.h"
#include "platform/core/system_root.h"
#include "telemetry/event_log_export.h"
#include "telemetry/rotated_log_scanner.h"
#include "telemetry/telemetry_logger.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

// Archive source types passed to AddFile; kTypeError is compared with the event's own type
// instead.
constexpr std::int32_t kTypeJson = 1;
constexpr std::int32_t kTypeLogs = 3;
constexpr std::int32_t kTypeGeneric = 6;
constexpr std::uint32_t kTypeError = 3;
constexpr std::int32_t kBlueScreenDays = 14;

// Maps a Windows path to the host's path, throwing with the last OS error when it cannot; callers
// that use it let that exception end the report.
std::filesystem::path HostOf(const std::wstring& path) {
  std::filesystem::path host;
  if (!Platform::ToHostPath(path, host))
    throw std::filesystem::filesystem_error(
        "path", std::error_code(static_cast<int>(GetLastError()), std::system_category()));
  return host;
}

std::wstring FileNameOf(const std::wstring& path) {
  const std::size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

std::wstring LowerExtensionOf(const std::wstring& path) {
  const std::wstring name = FileNameOf(path);
  const std::size_t dot = name.find_last_of(L'.');
  // Only the file name is searched, so dots in folder names do not count, and a leading dot is not
  // an extension: "A.LOG" gives ".log", ".log" gives an empty string.
  return dot == std::wstring::npos || dot == 0 ? std::wstring() : WStringToLowerCopy(name.substr(dot));
}

// The regular files of a folder, not its sub-folders, as Windows paths.
std::vector<std::wstring> FilesOf(const std::wstring& folder) {
  std::vector<std::wstring> files;
  // Paths are rebuilt from the Windows folder, not the host path, so later AddFile calls map them
  // again; the iterator throws if the folder cannot be opened.
  for (const auto& entry : std::filesystem::directory_iterator(HostOf(folder)))
    if (entry.is_regular_file()) files.push_back(folder + L"\\" + entry.path().filename().wstring());
  return files;
}

}  // namespace

TelemetryReportMessageSendable::TelemetryReportMessageSendable(
    std::shared_ptr<ITelemetrySdkAdapter> adapter, std::string reason, std::uint32_t type, std::string moduleName,
    Version version, Json::Value extra, TelemetryFiles files, std::uint64_t count, bool withLogs, OnError onError,
    CancelTest cancel, SkipFilter skip)
    : m_adapter(std::move(adapter)),
      m_reason(std::move(reason)),
      m_type(type),
      m_moduleName(std::move(moduleName)),
      m_version(version),
      m_extra(std::move(extra)),
      m_files(std::move(files)),
      m_count(count),
      m_withLogs(withLogs),
      m_onError(std::move(onError)),
      m_cancel(std::move(cancel)),
      m_skip(std::move(skip)) {}

std::string TelemetryReportMessageSendable::ErrorJson() const {
  Json::Value root(Json::objectValue);
  root["version"] = 1;
  root["module_name"] = m_moduleName;
  root["module_version"] = std::to_string(m_version.major) + "." + std::to_string(m_version.minor) + "." +
                           std::to_string(m_version.revision) + "." + std::to_string(m_version.build);
  root["reason"] = CutText(m_reason, 500);
  root["count"] = Json::UInt64(m_count);
  root["type"] = m_type;
  root["extra"] = m_extra;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, root);
}

void TelemetryReportMessageSendable::SentToBackend() {
  try {
    const std::string json = ErrorJson();
    Telemetry::TelemetryReport report(5, 1);
    // If the JSON cannot be added, nothing is submitted and onError is not called.
    const std::int32_t added = m_adapter->AddData(report, json, "tvx_error.json");
    if (added != 0) {
      Logging::LogError(g_log, "Failed to prepare data for Telemetry-Sdk. Error <{}>", added);
      return;
    }
    // The masked copies must outlive the submission, which reads them.
    std::vector<std::unique_ptr<MaskedSettingsCopy>> copies;
    if (m_withLogs) {
      // Blue-screen events are exported only for reports of kTypeError, before the logs folder is
      // read.
      if (m_type == kTypeError) ExportBlueScreenEvents();
      AddServiceLogs(report);
      AddModuleFolderLogs(report);
      const std::wstring moduleFolder = GetApplicationModuleFolder();
      // tvx_info.json is added unmasked, while the other two sources are masked first; names are
      // compared in lower case.
      for (const std::wstring& source : {GetSettingsDirectory() + L"\\AppSettings.json", moduleFolder + L"\\tvx_info.json",
                                         moduleFolder + L"\\Tarvex.json"}) {
        const std::wstring name = WStringToLowerCopy(FileNameOf(source));
        if (name == L"tvx_info.json") {
          AddFallingBack(report, source, kTypeJson, L".json", true, "json");
          continue;
        }
        // Settings files leave the machine masked; an absent one adds nothing.
        copies.push_back(std::make_unique<MaskedSettingsCopy>(source));
        if (!copies.back()->Path().empty()) AddFallingBack(report, copies.back()->Path(), kTypeJson, L".json", true, "json");
      }
      // The event's own files arrive as UTF-8 and go in unanonymised, with no extension check.
      for (const auto& file : m_files) AddGenericFile(report, Utf8ToWide(file));
    }
    const std::int32_t submitted = m_adapter->SubmitSync(report);
    if (submitted != 0) {
      Logging::LogWarning(g_log, "TelemetryReportMessageSendable: Sending event failed with error code {}", submitted);
      // onError is optional and receives the adapter's nonzero code.
      if (m_onError) m_onError(submitted);
    }
  } catch (const std::exception& e) {
    // Any exception, such as a failed path mapping or folder status, drops the whole report
    // without calling onError.
    Logging::Log(g_log, Logging::LogSeverity::Information, "TelemetryReportMessageSendable: Sending event failed with exception {}",
                 e.what());
  }
}

std::int32_t TelemetryReportMessageSendable::AddFile(Telemetry::ITelemetryReport& report, const std::wstring& path,
                                                     std::int32_t type, const wchar_t* requiredExtension,
                                                     bool anonymise, std::uint64_t limit) const {
  const std::string utf8 = WideToUtf8Simple(path);
  std::error_code error;
  std::filesystem::path host;
  // An unmappable or missing path returns 0, as success, so the wrappers make no generic retry for
  // it; the logged OS error is 0 unless exists itself failed.
  const bool mapped = Platform::ToHostPath(path, host);
  const bool exists = mapped && std::filesystem::exists(host, error);
  if (!exists) {
    Logging::LogDebug(g_log, "Can't add file <{}> to telemetry archive. OS API error was <{}>.", utf8,
                      error ? error.value() : 0);
    return 0;
  }
  // A present file with another extension is also skipped with 0, silently.
  if (requiredExtension && LowerExtensionOf(path) != requiredExtension) return 0;
  // The archive source goes through the registered adapter, not m_adapter; with none registered
  // the result is 1, so the wrappers retry as generic and fail again.
  const auto adapter = DiObjects::Get<ITelemetrySdkAdapter>();
  if (!adapter) {
    Logging::LogError(g_log, "Can't add file <{}> to telemetry archive, adapter is empty.", utf8);
    return 1;
  }
  Logging::LogDebug(g_log, "Adding file <{}> to telemetry archive", utf8);
  const std::int32_t result =
      adapter->AddArchiveSource(report, kArchiveName, path, FileNameOf(path), type, anonymise, limit);
  if (result != 0) Logging::LogError(g_log, "Failed to add file <{}> to telemetry archive. Error <{}>.", utf8, result);
  return result;
}

void TelemetryReportMessageSendable::AddGenericFile(Telemetry::ITelemetryReport& report,
                                                    const std::wstring& path) const {
  const std::int32_t result = AddFile(report, path, kTypeGeneric, nullptr, false, kFileCap);
  if (result != 0)
    Logging::LogError(g_log, "Failed to add generic file <{}> to telemetry archive. Error <{}>.",
                      WideToUtf8Simple(path), result);
}

void TelemetryReportMessageSendable::AddFallingBack(Telemetry::ITelemetryReport& report, const std::wstring& path,
                                                    std::int32_t type, const wchar_t* extension, bool anonymise,
                                                    const char* kind) const {
  // The retry adds the file as generic, without the extension check or anonymisation, capped at
  // kFileCap.
  const std::int32_t result = AddFile(report, path, type, extension, anonymise, kFileCap);
  if (result == 0) return;
  Logging::LogWarning(g_log, "Failed to add {} file <{}> to telemetry archive. Error <{}>. Try again as generic file ...",
                      kind, WideToUtf8Simple(path), result);
  AddGenericFile(report, path);
}

void TelemetryReportMessageSendable::AddLogFile(Telemetry::ITelemetryReport& report, const std::wstring& path,
                                                std::uint64_t limit) const {
  const std::string utf8 = WideToUtf8Simple(path);
  // The skip filter is optional and sees the UTF-8 path.
  if (m_skip && m_skip(utf8)) {
    Logging::LogDebug(g_log, "Skipping log file <{}>.", utf8);
    return;
  }
  const std::int32_t result = AddFile(report, path, kTypeLogs, L".log", true, limit);
  if (result == 0) return;
  Logging::LogWarning(g_log, "Failed to add log file <{}> to telemetry archive. Error <{}>. Try again as generic file ...",
                      utf8, result);
  Logging::Flush();
  AddGenericFile(report, path);
}

void TelemetryReportMessageSendable::ExportBlueScreenEvents() const {
  try {
    auto exporter = DiObjects::Get<IEventLogExport>();
    if (!exporter) {
      auto made = std::make_shared<EventLogExport>(GetLogsDirectory());
      // Registration is checked again so an exporter registered meanwhile is kept, and whichever
      // one is finally registered is used.
      if (!DiObjects::Get<IEventLogExport>()) DiObjects::Register<IEventLogExport>(made);
      exporter = DiObjects::Get<IEventLogExport>();
    }
    if (!exporter) return;
    Logging::LogDebug(g_log, "Exporting Windows BSOD Events to csv");
    // Windows events of the last 14 days are exported; a failure here is logged and the report
    // goes on.
    const std::uint32_t status = exporter->Export(kBlueScreenDays);
    if (status != 0) Logging::LogError(g_log, "Failed to prepare log for possible BSOD error. Error <{}>", status);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Failed to export WinEventlog to logs directory. Error <{}>", e.what());
  }
}

void TelemetryReportMessageSendable::AddServiceLogs(Telemetry::ITelemetryReport& report) const {
  // Flushing first puts the latest log lines on disk before they are read.
  Logging::Flush();
  const std::wstring folder = GetLogsDirectory();
  std::error_code error;
  const auto status = std::filesystem::status(HostOf(folder), error);
  // A missing logs folder just adds nothing; any other status error throws and ends the report.
  if (error && error != std::errc::no_such_file_or_directory) throw std::filesystem::filesystem_error("status", error);
  if (!std::filesystem::exists(status)) return;
  // The scanner picks ".log" files of the five base names within kGroupBudget, each selection
  // carrying the byte limit AddLogFile then uses.
  const RotatedLogScanner scanner(kGroupBudget, kFileCap,
                                  {L"TarvexService", L"TarvexService.debug", L"TarvexService2",
                                   L"TarvexService2.debug", L"TarvexCmd"},
                                  L".log");
  for (const auto& selection : scanner.Scan(folder)) {
    // Once m_cancel returns true the remaining files are left out, but what was already added is
    // still submitted.
    if (m_cancel()) break;
    AddLogFile(report, selection.path, selection.limit);
  }
  // Other files of the folder are added only when they are .csv or .etl, as generic, unanonymised
  // sources.
  for (const auto& path : FilesOf(folder)) {
    if (m_cancel()) break;
    const std::wstring extension = LowerExtensionOf(path);
    if (extension == L".csv")
      AddFallingBack(report, path, kTypeGeneric, L".csv", false, "csv");
    else if (extension == L".etl")
      AddFallingBack(report, path, kTypeGeneric, L".etl", false, "etl");
  }
}

void TelemetryReportMessageSendable::AddModuleFolderLogs(Telemetry::ITelemetryReport& report) const {
  Logging::Flush();
  // Every regular file is offered, but AddLogFile accepts only ".log" ones, so the others are
  // dropped with no retry; cancellation is not checked here.
  for (const auto& path : FilesOf(GetApplicationModuleFolder())) AddLogFile(report, path, kFileCap);
}

}  // namespace Velqa::Tarvex
