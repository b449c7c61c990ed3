/*
 * Routes error and warning events, from the service itself and from modules that report through a
 * C callback, into the telemetry pipeline. ReportErrorCallback turns a callback's module kind and
 * raw property array into a module name and property list. It then lets the registered logger's
 * customizer adjust the event and hands it to ReportTelemetryEvent. ReportTelemetryEvent checks
 * that error telemetry is on and offers the event to the logger cache, queuing it on the
 * TelemetryLogger only when the cache does not take it. RegisterTelemetryReporting installs both
 * routes.
 */
#include "telemetry/telemetry_entry_points.h"

#include <cstdio>

#include "common/di_objects.h"
#include "common/logging.h"
#include "common/os_info.h"
#include "common/string_utils.h"
#include "common/telemetry_callbacks.h"
#include "telemetry/telemetry_logger.h"
#include "telemetry/telemetry_logger_cache.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

// Indexed by module kind, so order matters: kind 3 yields "tarvex" and kind 8 "update", and the 13
// entries cover kinds 0 to 12.
constexpr const char* kModuleNames[] = {"NetProtection", "RealTimeProtection", "OndemandScan", "Tarvex", "Remediation",
                                        "Quarantine",    "BaseScan",           "Core",         "Update", "Wardel",
                                        "Amsi",          "Firewall",           "MixpanelUserTracker"};

const Version& ProductVersion() {
  // A function-local static, so the version is read and parsed once, on first use.
  static const Version version = ParseProductVersion(GetOwnVersion("0.0.0.0"));
  return version;
}

class TelemetryReporter final : public ITelemetryReporter {
 public:
  void ReportError(const std::string& message, const TelemetryProperties& properties) override {
    // Errors of the service always attach logs; warnings leave that to the caller.
    ReportTelemetryEvent(message, TelemetryLoggerSeverity::Error, "tarvex", ProductVersion(), properties, {}, true);
  }
  void ReportWarning(const std::string& message, const TelemetryProperties& properties, bool attachLogs) override {
    ReportTelemetryEvent(message, TelemetryLoggerSeverity::Warning, "tarvex", ProductVersion(), properties, {},
                         attachLogs);
  }
};

void CallbackHook(std::uint32_t kind, const TelemetryModuleVersion& version, const char* message,
                  const TelemetryProperty* properties, std::uint64_t count, bool withLogs) {
  // The hook has no context to pass, so null goes through, and ReportErrorCallback ignores it.
  ReportErrorCallback(nullptr, kind, version, message, properties, count, withLogs);
}

}  // namespace

std::string ModuleNameOfKind(std::uint32_t moduleKind) {
  if (moduleKind >= std::size(kModuleNames)) return {};
  return StringToLowerCopy(kModuleNames[moduleKind]);
}

Version ParseProductVersion(const std::string& text) {
  int parts[4] = {0, 0, 0, 0};
  if (std::sscanf(text.c_str(), "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]) < 1)
    Logging::LogError(g_log, "Product version wrong formatted! It was <{}>", text);
  return Version{static_cast<std::uint32_t>(parts[0]), static_cast<std::uint32_t>(parts[1]),
                 static_cast<std::uint32_t>(parts[2]), static_cast<std::uint32_t>(parts[3])};
}

void ReportTelemetryEvent(const std::string& message, TelemetryLoggerSeverity severity, const std::string& module,
                          const Version& version, const TelemetryProperties& properties, const TelemetryFiles& files,
                          bool withLogs) noexcept {
  try {
    // An empty message or a missing adapter drops the event without a log line.
    if (!IsErrorTelemetryActive() || !DiObjects::Get<ITelemetrySdkAdapter>() || message.empty()) return;
    if (const auto cache = DiObjects::Get<ITelemetryLoggerCache>())
      if (cache->OfferEvent(message, severity, module, version, properties, files) == 1) return;
    const auto logger = DiObjects::Get<TelemetryLogger>();
    if (!logger) {
      Logging::LogError(g_log, "TelemetrySdkAdapter: TelemetryLogger is not initialized");
      return;
    }
    // Queued as a single occurrence.
    logger->ReportToTelemetrySdk(message, severity, module, version, properties, files, 1, withLogs);
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "ReportTelemetryEvent failed with an exception <{}>", e.what());
  } catch (...) {
    Logging::LogError(g_log, "ReportTelemetryEvent failed with an exception <{}>", "unknown");
  }
}

void ReportErrorCallback(void*, std::uint32_t moduleKind, const Version& version, const char* message,
                         const TelemetryProperty* properties, std::uint64_t count, bool withLogs) noexcept {
  try {
    if (!message) return;
    const std::string module = ModuleNameOfKind(moduleKind);
    if (module.empty()) return;
    TelemetryProperties list;
    // Stops at count or at a null array; a null key or value becomes an empty string.
    for (std::uint64_t i = 0; properties && i < count; ++i)
      list.emplace_back(properties[i].key ? properties[i].key : "", properties[i].value ? properties[i].value : "");
    TelemetryLoggerSeverity severity = TelemetryLoggerSeverity::Error;
    const std::string text = message;
    // The customizer may change the properties, severity and withLogs before the send, as
    // ApplyModuleReportCustomization does for the update module.
    if (const auto logger = DiObjects::Get<TelemetryLogger>(); logger && logger->Customizer())
      logger->Customizer()(moduleKind, text, list, severity, withLogs);
    ReportTelemetryEvent(text, severity, module, version, list, {}, withLogs);
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "Exception in ReportErrorCallback. Error <{}>", e.what());
  } catch (...) {
    Logging::LogError(g_log, "Exception in ReportErrorCallback. Error <{}>", "unknown");
  }
}

void RegisterTelemetryReporting() {
  SetTelemetryCallbackHook(&CallbackHook);
  // Registers only when none is present, so an existing reporter is kept.
  if (!DiObjects::Get<ITelemetryReporter>()) DiObjects::Register<ITelemetryReporter>(std::make_shared<TelemetryReporter>());
}

}  // namespace Velqa::Tarvex
