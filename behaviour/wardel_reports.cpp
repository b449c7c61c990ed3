// The module's report requests and its process and installer sensors.
#include <json/reader.h>

#include <memory>

#include "behaviour/wardel_protection_service.h"
#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/logging.h"
#include "common/string_utils.h"
#include "fileprotection/realtime_protection_service.h"
#include "netprotection/firewall_engine.h"
#include "netprotection/netprotection_wrapper.h"
#include "platform/core/clock.h"
#include "platform/files/file.h"
#include "platform/files/file_info.h"
#include "platform/files/find_file.h"

namespace Velqa::Tarvex {
namespace {

using namespace WardelProtection;
namespace Cb = WardelProtection::CallbackDefinition;

// Every line this file logs, from the helpers and from the module callbacks, goes to this one
// logger.
const Logging::Logger g_log("WardelProtection");
// Passed as the truncation limit for each service log file added to a report; the alert's activity
// log gets the smaller limit below.
constexpr std::uint64_t kLogTruncation = 11534336;
constexpr std::uint64_t kActivityLogTruncation = 2097152;
// The timeout handed to InternalSync, so a submission waits at most this long before SubmitAlert
// logs its result.
constexpr std::uint32_t kSyncTimeoutMs = 120000;
// The archive inside the report that both the service logs and the alert's activity log are added
// to.
constexpr char kArchive[] = "Logs.7z";

// A null pointer from the module becomes an empty string rather than reaching WideToUtf8.
std::string Text(const wchar_t* text) { return text ? WideToUtf8(text) : std::string(); }

// Compares only the text from the last dot, lowered: "App.LOG" gives ".log" and matches, while
// "app.log.1" gives ".1" and a name with no dot fails at once.
bool EndsWithLogExtension(const std::wstring& name) {
  const auto dot = name.rfind(L'.');
  if (dot == std::wstring::npos) return false;
  return StringToLowerCopy(WideToUtf8(name.substr(dot))) == ".log";
}

// A failing AddArchiveSource returns a nonzero code, which is logged with the alert and report
// type; the caller goes on with the next file.
void AddArchive(Telemetry::ITelemetryReport& report, const std::wstring& path, const std::wstring& entry,
                std::uint64_t truncation, std::uint32_t alertId, const std::string& typeName) {
  if (const auto result = report.AddArchiveSource(path.c_str(), kArchive, entry.c_str(), 3, true, truncation, 0))
    Logging::LogError(g_log, "[WardelProtection] [AlertId = {} ] SubmitAlert {} TelemetryReport::AddArchiveSource [Path = {} ] error {}",
                      alertId, typeName, path, result);
}

// Every ".log" file (any case) under the folder, except names holding ".debug".
void AddLogFiles(Telemetry::ITelemetryReport& report, const std::wstring& folder, std::uint32_t alertId,
                 const std::string& typeName, int depth = 0) {
  // The walk stops 32 levels below the logs folder, which bounds the recursion however deep the
  // folder tree is.
  if (depth > 32) return;
  WIN32_FIND_DATAW entry{};
  HANDLE find = FindFirstFileW(JoinPath(folder, L"*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return;
  // FindClose runs on every exit from the walk, including an exception thrown while a file is
  // added.
  const std::unique_ptr<void, BOOL (*)(HANDLE)> closer(find, &FindClose);
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = JoinPath(folder, name);
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // Directories that are reparse points are not entered, so a junction or link cannot lead the
      // walk outside the folder or round in a loop.
      if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) AddLogFiles(report, path, alertId, typeName, depth + 1);
      continue;
    }
    // The ".debug" test is case-sensitive: "x.debug.log" is skipped, but "x.DEBUG.log" is added.
    if (!EndsWithLogExtension(name) || WideToUtf8(name).find(".debug") != std::string::npos) continue;
    AddArchive(report, path, name, kLogTruncation, alertId, typeName);
  } while (FindNextFileW(find, &entry));
}

void ProcessEventToSystemEvents(const char* details) {
  std::string error;
  const ProcessEventText event = ReadProcessEventText(details, error);
  // A parse error is only logged; the notification below still goes out with whatever fields were
  // read.
  if (!error.empty()) Logging::LogError(g_log, "Error in process start/exit reporting while parsing json {}", error);
  const auto systemEvents = DiObjects::Get<ISystemEventsService>();
  // With no system-events service registered, the event is dropped.
  if (!systemEvents) return;
  // A start is sent only when flag_created was a JSON true; any other text, including one that
  // failed to parse, is sent as an exit.
  if (event.created)
    systemEvents->SendProcessStartNotification({event.pid, event.parentPid, event.path, event.sid});
  else
    systemEvents->SendProcessExitNotification(event.pid);
}

// Each module callback is declared noexcept, so an exception leaving it would end the process; the
// body's exceptions are caught and logged under the callback's name instead.
template <typename Body>
void Guard(const char* callback, Body body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "[WardelProtection] {} failed: {}", callback, e.what());
  } catch (...) {
    Logging::LogError(g_log, "[WardelProtection] {} failed: {}", callback, "unknown error");
  }
}

}  // namespace

std::string ReportTypeName(Cb::ReportType type) {
  static const char* const kNames[] = {"WardelError", "AlertActivity", "RollbackActivity", "MonitorActivity",
                                       "CleanFile",   "AlertLevel1",   "CleanActivity"};
  // Only the low byte picks the name: type 0x102 gives 2, "RollbackActivity"; 7 and above give an
  // empty name.
  const std::uint32_t low = type & 0xFF;
  return low < std::size(kNames) ? kNames[low] : "";
}

void SubmitAlert(Telemetry::ITelemetryReport& report, const char* json, std::uint32_t alertId,
                 Cb::ReportType type) noexcept {
  const std::string typeName = ReportTypeName(type);
  Guard("SubmitAlert", [&] {
    const ULONGLONG start = GetTickCount64();
    const std::string activity = json ? json : "";
    // The activity JSON goes in first, as "ActivityJson"; a null json adds an empty entry.
    if (const auto result = report.AddData(activity.c_str(), activity.size(), 1, "ActivityJson", nullptr, false, 0, 0))
      Logging::LogError(g_log, "[WardelProtection] [AlertId = {} ] SubmitAlert {} TelemetryReport::AddData error {}",
                        alertId, typeName, result);
    // Flushed before the walk so that the log files archived below already hold the lines written
    // so far.
    Logging::Flush();
    // A walk that fails stays inside the report; the submission goes on.
    Guard("SubmitAlert log walk", [&] { AddLogFiles(report, GetLogsDirectory(), alertId, typeName); });
    // The activity log lives under the common data folder at wardel_quarantine\<alert
    // id>\activity.log, for alert 42 that is ...\wardel_quarantine\42\activity.log, and is added
    // only when it exists as a file.
    Guard("SubmitAlert activity log", [&] {
      const std::wstring activityLog = JoinPath(
          JoinPath(JoinPath(GetCommonDataDirectory(), L"wardel_quarantine"), std::to_wstring(alertId)), L"activity.log");
      const DWORD attributes = GetFileAttributesW(activityLog.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        AddArchive(report, activityLog, L"activity.log", kActivityLogTruncation, alertId, typeName);
    });
    // The report is sent here, after all parts are added; a walk or activity-log failure above
    // does not prevent it.
    const auto result = report.InternalSync(nullptr, kSyncTimeoutMs);
    // Elapsed tick count in milliseconds turned into seconds: 1500 ticks prints as 1.50 sec.
    const double seconds = static_cast<double>(GetTickCount64() - start) / 1000.0;
    if (result != 0)
      Logging::LogError(g_log, "[WardelProtection] [AlertId = {} ] SubmitAlert {} ERROR {} in {:.2f} sec", alertId,
                        typeName, result, seconds);
    else
      Logging::Log(g_log, Logging::LogSeverity::Information,
                   "[WardelProtection] [AlertId = {} ] SubmitAlert {} SUCCESS in {:.2f} sec", alertId, typeName,
                   seconds);
  });
}

bool OnTelemetryReportCallback(const char* json, std::uint32_t alertId, const wchar_t* path, const wchar_t*,
                               Cb::ReportType type, void* context) noexcept {
  // Without the service as context nothing is submitted; every path of this callback answers
  // false.
  if (!context) return false;
  Guard("OnTelemetryReportCallback", [&] {
    auto& service = *static_cast<WardelProtectionService*>(context);
    const std::string typeName = ReportTypeName(type);
    // Only the low byte selects the action: 1 submits the report stored for the alert, 2 and 6
    // build a new report, and 0 and any other value submit nothing.
    switch (type & 0xFF) {
      case 0:
        Logging::LogDebug(g_log, "[WardelProtection] Telemetry error report TBD.");
        return;
      case 1: {
        // An alert report needs a real alert id, because the stored reports are keyed by it.
        if (alertId == 0) {
          Logging::LogError(g_log, "[WardelProtection] [AlertId = {} ] OnTelemetryReportCallback {} ERROR", alertId,
                            typeName);
          return;
        }
        // Taken out under the lock: no other request for this alert can destroy
        // it while it is submitted, and a newer report of the id stays.
        const auto report = service.TakeAlertReport(alertId);
        if (!report) {
          Logging::LogError(g_log, "[WardelProtection] [AlertId = {} ] OnTelemetryReportCallback {} AlertReport is NULL",
                            alertId, typeName);
          return;
        }
        SubmitAlert(*report, json, alertId, type);
        return;
      }
      case 2: {
        if (alertId == 0) {
          Logging::LogError(g_log, "[WardelProtection] [AlertId = {} ] OnTelemetryReportCallback {} ERROR", alertId,
                            typeName);
          return;
        }
        // A rollback report is built here rather than taken from the table; the module's path,
        // when given, is added as a file before submission.
        Telemetry::TelemetryReport report(3, 3);
        if (path) {
          if (const auto result = report.AddFile(path, 4, nullptr, false, 0, 0))
            Logging::LogError(g_log,
                              "[WardelProtection] [AlertId = {} ] OnTelemetryReportCallback {} TelemetryReport::AddFile ERROR {} on [Path = {} ]",
                              alertId, typeName, result, path);
        }
        SubmitAlert(report, json, alertId, type);
        return;
      }
      // A clean-activity report carries no file and accepts alert id 0.
      case 6: {
        Telemetry::TelemetryReport report(3, 3);
        SubmitAlert(report, json, alertId, type);
        return;
      }
      default:
        return;
    }
  });
  return false;
}

ProcessEventText ReadProcessEventText(const char* text, std::string& error) {
  ProcessEventText event;
  const std::string body = text ? text : "";
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  // When the reader fails without a message, "invalid json" is stored so that the caller's
  // empty-error test still sees the failure.
  if (!reader->parse(body.data(), body.data() + body.size(), &root, &error) && error.empty()) error = "invalid json";
  // A non-object, or a failed parse, yields the default event: not created, ids 0, empty path and
  // sid.
  if (!root.isObject()) return event;
  const auto flag = root["flag_created"];
  event.created = flag.isBool() && flag.asBool();
  // A value of the wrong type reads as 0: "pid": -1 or "pid": "12" both give 0.
  const auto number = [&](const char* key) -> std::uint32_t {
    const Json::Value& value = root[key];
    return value.isUInt() ? value.asUInt() : 0;
  };
  const auto string = [&](const char* key) {
    const Json::Value& value = root[key];
    return value.isString() ? value.asString() : std::string();
  };
  event.pid = number("pid");
  event.parentPid = number("parent_pid");
  event.path = string("path");
  event.sid = string("sid");
  return event;
}

void ProcessSensorCallback(std::uint32_t processId, std::uint32_t parentId, const wchar_t* processPath,
                           const wchar_t* parentPath, const char* details, Cb::InfoType type, void*) noexcept {
  Guard("ProcessSensorCallback", [&] {
    // The full type goes to the firewall; only its low byte decides the extra steps below.
    const std::uint32_t low = type & 0xFF;
    // Each service is looked up on every call and used only when it is the concrete class, so a
    // missing or different implementation is skipped.
    if (const auto firewall = std::dynamic_pointer_cast<FirewallEngine>(DiObjects::Get<IFirewallEngine>())) {
      firewall->WardelSetProcessInfo(processId, processPath, parentId, parentPath, static_cast<std::int32_t>(type),
                                     details);
      // For low type 1 the firewall is also told to exclude the process, and the net-protection
      // wrapper gets its UTF-8 path.
      if (low == 1) firewall->SensorExcludeProcess(processId, processPath, parentId);
    }
    if (low == 1) {
      if (const auto wrapper = std::dynamic_pointer_cast<NetProtectionWrapper>(DiObjects::Get<INetProtectionWrapper>()))
        wrapper->SetProcessInfo(processId, processPath ? PathToUtf8(processPath) : std::string(), 1);
    }
    // Low type 6 carries a process start or exit text that is forwarded to the system-events
    // service.
    if (low == 6) ProcessEventToSystemEvents(details);
  });
}

void TrustedInstallerCallback(std::uint32_t processId, std::uint32_t parentId, const wchar_t* processPath,
                              bool ended, void*) noexcept {
  Guard("TrustedInstallerCallback", [&] {
    // A null path becomes an empty string, so the real-time service receives empty UTF-8 text and
    // the firewall receives a non-null wide string.
    const wchar_t* path = processPath ? processPath : L"";
    if (const auto rtp = std::dynamic_pointer_cast<RealTimeProtectionService>(DiObjects::Get<IRealTimeProtectionService>()))
      rtp->SetTrustedInstallerInfo(processId, parentId, Text(path), ended);
    if (const auto firewall = std::dynamic_pointer_cast<FirewallEngine>(DiObjects::Get<IFirewallEngine>()))
      firewall->WardelSetTrustedInstaller(processId, parentId, path, ended);
  });
}

}  // namespace Velqa::Tarvex
