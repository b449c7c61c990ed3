/*
 * Starts the telemetry library from the service's data folders, install id, own version,
 * configured product type, cloud API keys and effective HTTPS proxy. It stops the library when the
 * TelemetryService object is destroyed. InitializeTelemetry and UninitializeTelemetry set up and
 * remove the error-telemetry objects in DiObjects, and the first returns early when an
 * ITelemetryService is already registered. InitializeMixpanel and UninitializeMixpanel do the same
 * for the usage-event tracker: one tracker is registered under two interfaces, and both calls are
 * serialised on one mutex.
 */
#include "telemetry/telemetry_service.h"

#include <mutex>
#include <system_error>

#include "common/api_keys.h"
#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "common/os_info.h"
#include "common/system_proxy.h"
#include "common/usage_event_tracker.h"
#include "platform/core/last_error.h"
#include "telemetry/mixpanel_event_tracker.h"
#include "telemetry/mixpanel_tracking_project.h"
#include "telemetry/telemetry_entry_points.h"
#include "telemetry/telemetry_logger.h"
#include "telemetry_sdk/core/library.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

constexpr std::uint32_t kProxyKindWithServer = 0;  // CURLPROXY_HTTP
constexpr std::uint32_t kProxyKindNone = 5;

// Guards the Mixpanel check and its registrations, so an initialise and an uninitialise cannot
// interleave.
std::mutex g_mixpanelMutex;

}  // namespace

TelemetryService::TelemetryService() = default;

TelemetryService::~TelemetryService() {
  // Runs unconditionally, even when Init in Start returned an error.
  Telemetry::Uninit();
  Logging::LogDebug(g_log, "Telemetry service has stopped.");
}

void TelemetryService::Start(const std::wstring& runName) {
  // The library's working directory is the "qov" subfolder of the common data folder, while its
  // logs go to the service's own logs folder.
  const std::wstring workingDirectory = GetDataDirectory(L"common") + L"\\qov";
  const std::wstring loggingDirectory = GetDataDirectory(L"logs");
  const std::string installId = GetUniqueId(true);
  const std::string version = GetOwnVersion("0.0.0.0");
  const std::string productType = GetConfigStorage().Get("ProductType", std::string());

  Logging::Log(g_log, Logging::LogSeverity::Information, "[Telemetry] Reading Api keys");
  // The keys are kept protected in the configuration and never logged.
  const std::string protectionCloudKey = ReadCloudApiKey("Telemetry.KpcApiKey");
  std::string dataCollectionKey = ReadCloudApiKey("Telemetry.DcsApiKey");
  if (dataCollectionKey.empty()) {
    Logging::LogError(g_log, "[Telemetry] failed read DCS key. Fallback DCS key will be used.");
    // An empty key is only logged. Init still runs with whatever keys were read, empty ones
    // included.
    dataCollectionKey = ReadCloudApiKey("Telemetry.FallbackDcsKey");
  }
  if (protectionCloudKey.empty()) Logging::LogError(g_log, "[Telemetry] failed to read KPC key");

  // Every string field points into a local of Start or into runName, so these pointers are valid
  // only until Start returns.
  Telemetry::InitConfig config;
  config.workingDirectory = workingDirectory.c_str();
  config.loggingDirectory = loggingDirectory.c_str();
  config.logName = runName.c_str();
  config.installId = installId.c_str();
  config.productVersion = version.c_str();
  config.productType = productType.c_str();
  config.productCustomerName = "";
  config.productId = 1;
  config.clientType = 1;
  config.serverType = 1;
  config.protectionCloudApiKey = protectionCloudKey.c_str();
  config.dataCollectionApiKey = dataCollectionKey.c_str();
  // Only the HTTPS proxy is looked at. An empty server means no proxy, whatever port or
  // credentials come with it.
  const ProxySettings proxy = GetEffectiveProxySettings(WinHttp::ProtocolType::Https);
  if (!proxy.server.empty()) {
    config.proxyEnabled = 1;
    config.proxyServer = proxy.server.c_str();
    config.proxyPort = static_cast<std::uint32_t>(proxy.port);
    config.proxyUser = proxy.user.c_str();
    config.proxyPassword = proxy.password.c_str();
    config.proxyType = kProxyKindWithServer;
    // Logs server and port only. The user and password never reach the log.
    Logging::Log(g_log, Logging::LogSeverity::Information, "[Telemetry] ProxySettings used: server <{}> port <{}>",
                 proxy.server, proxy.port);
  } else {
    config.proxyEnabled = 0;
    config.proxyType = kProxyKindNone;
  }

  Logging::Log(g_log, Logging::LogSeverity::Information, "[Telemetry] Init Telemetry Server");
  // A nonzero result is only logged. Start neither throws on it nor returns it.
  const auto result = static_cast<std::int32_t>(Telemetry::Init(&config));
  if (result != 0)
    Logging::LogError(g_log, "[Telemetry] Service failed to start. Code: {}.", result);
  else
    Logging::Log(g_log, Logging::LogSeverity::Information, "[Telemetry] Service has started.");
}

Json::Value TelemetryService::HandleMessage(const std::string& method, const Json::Value&, std::uint32_t, bool) {
  // Every method name is refused with a Win32 "procedure not found" system_error that names the
  // method. The parameters, client pid and replay flag are ignored.
  throw std::system_error(ERROR_PROC_NOT_FOUND, Platform::Win32Category(), "Method not found (" + method + ").");
}

void InitializeTelemetry(const std::wstring& runName, ISdkObjectFactory& factory) {
  try {
    // Returns at once when a service is already registered, so repeated calls add nothing.
    if (DiObjects::Get<ITelemetryService>()) return;
    // If a step throws, the later steps are skipped and the earlier ones are not undone.
    RegisterTelemetryReporting();
    factory.CreateTelemetry(runName);
    InitializeTelemetryLogger();
  } catch (const std::exception& e) {
    // The service runs on without telemetry.
    Logging::LogError(g_log, "InitializeTelemetry failed: {}", e.what());
  } catch (...) {
  }
}

void UninitializeTelemetry() {
  // Teardown runs in the reverse order of setup: the logger first, then the service.
  UninitializeTelemetryLogger();
  // Registering nullptr removes the service. The check makes the call a no-op when no service is
  // registered.
  if (DiObjects::Get<ITelemetryService>()) DiObjects::Register<ITelemetryService>(nullptr);
}

void InitializeMixpanel(std::uint64_t startTime) {
  std::lock_guard lock(g_mixpanelMutex);
  try {
    if (DiObjects::Get<MixpanelEventTracker>()) return;
    // Always project 0. The number is logged before the dispatcher for it is made.
    constexpr std::int32_t kRequestedProject = 0;
    Logging::Log(g_log, Logging::LogSeverity::Information, "Try select Mixpanel backend type {}", kRequestedProject);
    auto tracker = std::make_shared<MixpanelEventTracker>(
        MixpanelUserTracker::CreateMixpanelEventDispatcher(kRequestedProject), startTime);
    // The same tracker object goes under two interfaces, so UninitializeMixpanel clears both.
    DiObjects::Register<MixpanelEventTracker>(tracker);
    DiObjects::Register<IUsageEventTracker>(tracker);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Failed to initialize Mixpanel event tracker. Error: {}", e.what());
  }
}

void UninitializeMixpanel() {
  std::lock_guard lock(g_mixpanelMutex);
  try {
    if (const auto tracker = DiObjects::Get<MixpanelEventTracker>()) {
      // If StopAndWait throws, the tracker stays registered under both interfaces and only a
      // warning is logged.
      tracker->StopAndWait();
      DiObjects::Register<MixpanelEventTracker>(nullptr);
      DiObjects::Register<IUsageEventTracker>(nullptr);
    }
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Failed to uninitialize Mixpanel event tracker. Error: {}", e.what());
  }
}

}  // namespace Velqa::Tarvex
