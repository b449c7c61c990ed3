/*
 * Runs the uninstall-SDK command. It checks the extra parameter, requires an elevated token, stops
 * the product's trace sessions and asks the running service through the client hooks to uninstall.
 * On success it prints the uninstaller's process ID. Every attempt that gets past the
 * parent-process check is posted as a usage event carrying up to three ancestors' anonymized
 * paths, command lines and hashes. When the service answers with a not-answering code and is also
 * unreachable, the fallback hook uninstalls locally. ProductUninstallSdkServices binds these hooks
 * to the real client and to the host wiring.
 */
#include "cli/uninstall_sdk_command.h"

#include <exception>
#include <iostream>
#include <memory>
#include <system_error>

#include "cli/internal_client.h"
#include "cli/reporter_traces.h"
#include "cli/run_uninstaller.h"
#include "cli/sdk_deactivator.h"
#include "common/anonymization.h"
#include "common/logging.h"
#include "common/process_helper.h"
#include "common/process_utilities.h"
#include "common/scoped.h"
#include "common/string_utils.h"
#include "common/telemetry_reporter.h"
#include "common/usage_event_tracker.h"
#include "platform/core/last_error.h"
#include "platform/processes/process.h"
#include "platform/security/token.h"
#include "service/host_wiring.h"
#include "service/yoc_app_checker.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

constexpr int kInvalidParameter = 87;
constexpr int kNotElevated = 5;
constexpr int kNoParent = 224;
// Negative codes are this file's own markers for failures that leave no system error behind.
constexpr int kFallbackFailed = -2;
constexpr int kUnknownFailure = -1;

constexpr const wchar_t* kMainTraceName = L"TvxTrace_ADCBB346-B508-4FCD-AE63-CC27DB861FA5";
constexpr GUID kMainTraceGuid{0xADCBB346, 0xB508, 0x4FCD, {0xAE, 0x63, 0xCC, 0x27, 0xDB, 0x86, 0x1F, 0xA5}};
// How many ancestor processes are described in the trigger event.
constexpr int kMaxAncestors = 3;

// Codes after which the service may be down; the fallback runs only if isServiceReachable also
// reports false.
bool IsServiceNotAnswering(int code) { return code == 2 || code == 1236 || code == 1460; }
// Codes that end as an abort: logged, but with no telemetry and no finished event. 1460 is in both
// sets, so a request with that code can run the fallback and, if the fallback succeeds, still
// return 1460 as an abort.
bool IsAbort(int code) { return code == 258 || code == 1223 || code == 15608 || code == 1460; }

// The error of a failure that carries no number of its own.
int LastErrorOr(int fallback) {
  // 0 means no error was recorded, so the caller's fallback code is used instead.
  const DWORD error = GetLastError();
  return error != 0 ? static_cast<int>(error) : fallback;
}

bool IsProcessElevated() {
  HANDLE token = nullptr;
  // If the token cannot be opened, the process counts as not elevated and the command refuses.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // Owns the opened token so it is closed on every return after this point.
  WinHandle owner(token, [](HANDLE handle) { CloseHandle(handle); });
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  // Elevated only when the query succeeds and TokenIsElevated is nonzero; a failed query counts as
  // not elevated.
  return GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size) &&
         elevation.TokenIsElevated != 0;
}

std::string TextOrNotAvailable(const std::string& text) { return text.empty() ? "N/A" : text; }

void ReportClientUninstallFailure(const std::string& text, int code) {
  Logging::LogWarning(g_log, "Uninstall SDK using client-server communication failed. Error: <{}>, Code <{}>", text,
                      code);
  ReportTelemetryWarning("Uninstall SDK via client-server failed",
                         {{"error_text", "Uninstall SDK using client-server communication failed"},
                          {"exception", text},
                          {"error_code", std::to_string(code)}});
}

// One ancestor's path, command line and hash under "Parent <n> ...".
bool AddParentProcessProperties(const std::string& imagePath, DWORD processId, InstallationInfo& properties,
                                RuleDefinitionFileExtensions::Anonymization& anonymizer, int& counter) {
  std::string path;
  std::string commandLine = "<unknown>";
  std::string hash = "<unknown>";
  // An empty image path means the process is gone, so only its PID is recorded and the command
  // line and hash stay <unknown>.
  if (imagePath.empty()) {
    path = "Closed. PID(" + std::to_string(processId) + ")";
  } else {
    // The path and command line are anonymized before they enter the event; the hash is computed
    // from the real path.
    path = anonymizer.Anonymize(imagePath);
    commandLine = anonymizer.AnonymizeLong(GetProcessCommandLine(processId));
    hash = GetFileSha256(Utf8ToWide(imagePath));
  }
  // The shared counter numbers the ancestors from 1, giving keys such as Parent 1 Path and Parent
  // 2 Path, so each ancestor has its own keys.
  const std::string n = std::to_string(counter);
  properties["Parent " + n + " Path"] = path;
  properties["Parent " + n + " Commandline"] = commandLine;
  properties["Parent " + n + " Hash"] = hash;
  Logging::LogDebug(g_log, "TVX Uninstallation Commandline Trigger. Parent <{}> Path: [{}] Commandline: [{}] Hash: [{}]",
                    counter, path, commandLine, hash);
  ++counter;
  return false;
}

// Takes the properties by value, so the Result, Parameter and Parent keys stay in this event only;
// the caller reuses its own copy for the finished event.
void ReportUninstallTrigger(InstallationInfo properties, const std::string& parameter, int result) {
  properties["Result"] = std::to_string(result);
  // An empty parameter is sent as N/A.
  properties["Parameter"] = TextOrNotAvailable(parameter);
  Logging::LogDebug(g_log, "TVX Uninstallation Commandline Trigger. Result : {}. Parameter: \"{}\".", result,
                    parameter);
  try {
    RuleDefinitionFileExtensions::Anonymization anonymizer(Logging::GetLogCallbacksV2(), "", "RuleDefinitionFile");
    int counter = 1;
    // Visits at most three ancestors, starting from this process's ID; the counter and anonymizer
    // are shared across the visits by reference.
    VisitParentProcesses(GetCurrentProcessId(), kMaxAncestors, [&](const std::string& path, DWORD processId) {
      return AddParentProcessProperties(path, processId, properties, anonymizer, counter);
    });
  } catch (const std::system_error&) {
    // The event goes out with the ancestors found so far.
  }
  PostUsageEvent("TVX Uninstallation Commandline Trigger", std::move(properties), false, true, false);
}

void StopTraceSessions(const UninstallSdkServices& services) {
  if (services.stopTraceSession) {
    // The main session is stopped by its fixed name and GUID; a failure is only logged, and the
    // reporter traces are cleaned up in every case.
    const ULONG status = services.stopTraceSession(kMainTraceName, kMainTraceGuid);
    if (status != 0)
      Logging::LogWarning(g_log, "Failed to stop trace session {}, error {}", WideToUtf8(kMainTraceName), status);
  }
  CleanupReporterTraces(services.cleanupEtlTrace);
}

}  // namespace

int TvxCmdCommands::UninstallSdk(const std::string& parameter, const UninstallSdkServices& services) {
  // Checked before elevation, so a bad parameter returns 87 even to an unelevated caller, and no
  // event is posted.
  if (!ValidateYocUninstallParameter(parameter)) {
    Logging::LogError(g_log, "Uninstall command cannot be started. The given extra parameter is invalid");
    return kInvalidParameter;
  }
  Logging::Log(g_log, Logging::LogSeverity::Information, "Uninstall command started with additional arguments '{}'",
               parameter);
  if (!IsProcessElevated()) {
    Logging::LogError(g_log, "Application has to be elevated to execute uninstallation");
    return kNotElevated;
  }
  // Created after the two early returns, so those paths never touch telemetry. From here on, every
  // return uninitializes usage events and then telemetry.
  OnScopeExit uninitialize([&] {
    if (services.uninitializeMixpanel) services.uninitializeMixpanel();
    if (services.uninitializeTelemetry) services.uninitializeTelemetry();
  });

  // Read once: passed to the trigger event and copied for the finished event.
  const InstallationInfo properties = GetInstallationInfo();
  int result = 0;
  bool fallbackAttempted = false;
  try {
    if (services.initializeTelemetry) services.initializeTelemetry(L"uninstall");
    if (services.initializeMixpanel) services.initializeMixpanel(0);
    StopTraceSessions(services);
    const DWORD parent = services.getParentProcessId();
    // A missing parent returns 224 before the trigger event is posted.
    if (parent == 0) {
      Logging::LogError(g_log, "Can't get parent's PID");
      return kNoParent;
    }
    // The parent's PID is handed to the service before the uninstall request.
    services.setUninstallSecurityLevel(parent);
    std::uint32_t uninstallerProcessId = 0;
    // The service fills in the uninstaller's PID; a nonzero result is an error code carried into
    // the steps below.
    result = services.uninstall(parameter, uninstallerProcessId);
    // On success the PID is written to standard output for whoever started this command.
    if (result == 0) std::cout << uninstallerProcessId << std::endl;
  } catch (const std::system_error& e) {
    // An error without a number must not read as success.
    result = e.code().value() != 0 ? e.code().value() : LastErrorOr(kUnknownFailure);
    ReportClientUninstallFailure(e.what(), result);
  } catch (const std::exception& e) {
    result = LastErrorOr(kUnknownFailure);
    ReportClientUninstallFailure(e.what(), result);
  }

  // Posted for success and failure alike, with the code from the service step, before any fallback
  // runs.
  ReportUninstallTrigger(properties, parameter, result);
  if (result == 0) return 0;

  // Example: result 1236 with the service unreachable runs the fallback. If the fallback succeeds,
  // the result stays 1236 and the command still ends as a failure with that code.
  if (IsServiceNotAnswering(result) && !services.isServiceReachable()) {
    Logging::Log(g_log, Logging::LogSeverity::Information, "Service not available, running fallback uninstaller");
    fallbackAttempted = true;
    try {
      services.fallbackUninstall();
    } catch (const std::exception& e) {
      // A fallback exception that sets no last error gives -2.
      result = LastErrorOr(kFallbackFailed);
      Logging::LogWarning(g_log, "Fallback uninstaller also failed. Error: <{}>", e.what());
    }
  }

  if (IsAbort(result)) {
    Logging::LogError(g_log, "The uninstallation attempt was aborted with error: {}", result);
    return result;
  }
  Logging::LogError(g_log, "The uninstallation finished with error: {}", result);
  ReportTelemetryError("Uninstall SDK failed", {{"code", std::to_string(result)}});
  // The installation info without the trigger's keys, plus the error code and whether the fallback
  // ran.
  InstallationInfo finished = properties;
  finished["Error Code"] = std::to_string(result);
  finished["Fallback uninstall attempted"] = fallbackAttempted ? "true" : "false";
  PostUsageEvent("TVX Uninstallation Finished", std::move(finished), false, true, false);
  return result;
}

// The client calls are bound to InternalClient, while the telemetry, usage-event and trace hooks
// are copied from the wiring as they are; an empty hook there stays empty and its step is skipped.
UninstallSdkServices ProductUninstallSdkServices(const HostWiring& wiring) {
  UninstallSdkServices services;
  services.setUninstallSecurityLevel = [](DWORD processId) { return InternalClient::SetUninstallSecurityLevel(processId); };
  services.uninstall = [](const std::string& parameter, std::uint32_t& processId) {
    return InternalClient::Uninstall(parameter, processId);
  };
  services.isServiceReachable = [] { return InternalClient::IsServiceReachable(); };
  services.fallbackUninstall = [] {
    // Filters are unloaded before the uninstaller process is started.
    InstallerPlugin::UnloadRealtimeFilters();
    ProcessHelper processHelper;
    RunUninstaller(processHelper);
  };
  services.getParentProcessId = [] { return GetParentProcessId(); };
  services.initializeTelemetry = wiring.initializeTelemetry;
  services.uninitializeTelemetry = wiring.uninitializeTelemetry;
  services.initializeMixpanel = wiring.initializeMixpanel;
  services.uninitializeMixpanel = wiring.uninitializeMixpanel;
  services.stopTraceSession = wiring.etlLogReporters.stopTraceSession;
  services.cleanupEtlTrace = wiring.etlLogReporters.cleanupEtlTrace;
  return services;
}

}  // namespace Velqa::Tarvex
