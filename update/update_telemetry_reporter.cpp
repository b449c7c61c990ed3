/*
 * Builds the properties of the update-finished usage event and answers the system questions it
 * asks. GatherUpdateTelemetryProperties starts with the error code and download server, then adds
 * the caller's properties and the configuration snapshot. It then asks
 * IsAzureCodeSigningSupported, ReadOsUpdateBuildRevision, the reboot-pending checks and the Remote
 * Desktop check through GatherProperty. Both helpers in this file catch the errors they raise and
 * answer false or 0 instead, so one unreadable fact does not abort the gathering.
 */
#include "update/update_telemetry_reporter.h"

#include <system_error>

#include "common/data_folders.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "common/os_info.h"
#include "common/telemetry_reporter.h"
#include "platform/core/last_error.h"
#include "platform/registry/registry.h"
#include "service/launch_protection.h"
#include "update/update_adapter.h"

namespace Velqa::Tarvex {
namespace {

// One logger shared by every log call in this file.
const Logging::Logger g_log("Tarvex");

// Read, set value and create sub-key; nothing is written.
constexpr REGSAM kVersionKeyAccess = 0x2001F;

void Info(const std::string& text) { Logging::Log(g_log, Logging::LogSeverity::Information, text); }

// Logs the failed ACS probe, reports it as telemetry, then returns false so each catch block can
// answer with it directly.
bool AcsCheckFailed(const char* text) {
  Logging::LogError(g_log, "Updater: Failed to check for ACS! <{}>", text);
  ReportTelemetryError("Failed to check ACS", {{"error_text", text}});
  return false;
}

}  // namespace

bool UpdateTelemetryReporter::IsAzureCodeSigningSupported() const {
  try {
    // Below Windows 10 the answer is false, and neither the settings storage nor the checker is
    // consulted.
    if (!g_osInfo.IsWindows10OrGreater()) return false;
    auto& state = GetAppSettingsStorage();
    // A stored "AcsSupportAvailable" value wins over probing: the checker is not called when the
    // key exists.
    if (state.HasKey("AcsSupportAvailable")) return state.Get("AcsSupportAvailable", false);
    // The checker member may be empty; then the answer is false and no error is reported.
    if (!acsChecker) return false;
    // Forwards the checker's log lines into this file's logger at whatever severity the checker
    // chose.
    const AcsLogCallback log = [](Logging::LogSeverity severity, const std::string& text) {
      Logging::Log(g_log, severity, text);
    };
    return acsChecker->IsAcsSupported(log, GetApplicationModuleFolder(), nullptr);
  } catch (const std::exception& e) {
    return AcsCheckFailed(e.what());
  } catch (const AcsSupportCheckError& e) {
    // The probe's unexpected end fails only this answer, never the report.
    return AcsCheckFailed(e.what());
  }
}

std::uint32_t ReadOsUpdateBuildRevision() {
  HKEY key = nullptr;
  try {
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                                   kVersionKeyAccess, &key);
    if (status != ERROR_SUCCESS) {
      // Reset so the catch block below does not close a handle the failed open never produced.
      key = nullptr;
      throw std::system_error(static_cast<int>(status), Platform::Win32Category(), "Failed to open registry key");
    }
    DWORD revision = 0;
    DWORD size = sizeof(revision);
    // RRF_RT_REG_DWORD limits the read to a DWORD value, and size tells the call that the buffer
    // holds exactly one DWORD.
    status = RegGetValueW(key, nullptr, L"UBR", RRF_RT_REG_DWORD, nullptr, &revision, &size);
    if (status != ERROR_SUCCESS)
      throw std::system_error(static_cast<int>(status), Platform::Win32Category(), "Failed to read registry value");
    RegCloseKey(key);
    return revision;
  } catch (const std::system_error& e) {
    // key is non-null here only when the open succeeded and the value read failed, so the handle
    // is closed exactly once.
    if (key) RegCloseKey(key);
    Logging::LogWarning(g_log, "Failed to read OS update build revision registry key: {}", e.what());
    return 0;
  }
}

PropertyMap GatherUpdateTelemetryProperties(const UpdateTelemetryReporter& reporter, const std::string& errorCode,
                                            const std::string& downloadServer, bool includeRealTimeProtection,
                                            const PropertyMap& commonProperties) {
  Info("Update telemetry reporting: Gather properties");
  PropertyMap properties;
  // These two go in first: insert and merge never overwrite an existing name, so neither
  // commonProperties nor the configuration can replace the error code or server.
  properties.insert({"Error Code", errorCode});
  properties.insert({"Download server", downloadServer});
  // Each Info line marks a finished step, so the log shows how far the gathering got before any
  // hang or crash.
  Info("Update telemetry reporting: Gathered default");
  properties.insert(commonProperties.begin(), commonProperties.end());
  Info("Update telemetry reporting: Gathered common");
  properties.merge(GatherConfigurationProperties(reporter, includeRealTimeProtection));
  Info("Update telemetry reporting: Gathered config");
  // The system facts are passed as callables to GatherProperty, which receives a default of false
  // for each of them.
  GatherProperty(properties, "Azure Code Signing supported", [&] { return reporter.IsAzureCodeSigningSupported(); },
                 false);
  Info("Update telemetry reporting: Gathered acs");
  GatherProperty(properties, "OS Update Build Revision", [] { return ReadOsUpdateBuildRevision(); }, false);
  GatherProperty(properties, "OS Update Reboot Required",
                 [] { return IsWindowsUpdateRebootRequired() || IsComponentBasedServicingRebootPending(); }, false);
  GatherProperty(properties, "OS Remote Desktop Session Host", [] { return g_osInfo.IsServerRdsh(); }, false);
  return properties;
}

}  // namespace Velqa::Tarvex
