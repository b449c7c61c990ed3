/*
 * Creates each subsystem object of the service and registers it in DiObjects, either through a
 * hook supplied by the host or by building the wrapper here; an empty hook makes its step do
 * nothing. Several steps first rebuild the member file-operations table for the given rtpAvailable
 * and hand its address on, so the factory must stay at one address while those objects live.
 * Remediation reads the quarantine, the real-time module and the exclusion service out of
 * DiObjects, so only those registered before CreateRemediation reach its callbacks. Caught
 * telemetry, health monitor and quarantine failures are logged and rethrown; AMSI and scanner
 * failures are logged and swallowed.
 */
#include "fileprotection/sdk_object_factory.h"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "caching/file_exclusion_service.h"
#include "common/telemetry_callbacks.h"
#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/mixpanel_callbacks.h"
#include "common/os_info.h"
#include "common/string_utils.h"
#include "common/system_proxy.h"
#include "engine/core_sdk_loader.h"
#include "engine/core_sdk_loader_factory.h"
#include "fileprotection/quarantine.h"
#include "fileprotection/realtime_protection_sdk.h"
#include "fileprotection/remediation_module.h"
#include "fileprotection/remediation_wrapper.h"
#include "fileprotection/scanner.h"
#include "platform/core/last_error.h"
#include "platform/files/module.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

using RealtimeProtection::CppLoader::RealtimeProtectionSDK;

// The host keeps the engine core alive through this entry until its own stop step.
class CoreSdkLoaderHolder final : public ICoreSdkLoader {
 public:
  // Holding a shared owner keeps the engine core loader alive for as long as this entry stays
  // registered.
  explicit CoreSdkLoaderHolder(std::shared_ptr<CoreSdk::CoreSdkLoader> loader) : m_loader(std::move(loader)) {}

 private:
  std::shared_ptr<CoreSdk::CoreSdkLoader> m_loader;
};

}  // namespace

// Asks for the executable's path (GetModuleFileNameW with a null module by default) in a buffer
// that grows by 64 characters while the call reports ERROR_INSUFFICIENT_BUFFER; for a
// 100-character path the buffer goes 64, then 128, and is cut to 100.
std::wstring GetExecutableDirectory(ModuleFileNameFunction moduleFileName) {
  if (!moduleFileName) moduleFileName = &GetModuleFileNameW;
  std::wstring path(64, L'\0');
  for (;;) {
    // Cleared before each call so that an insufficient-buffer error left over from earlier cannot
    // force another round.
    SetLastError(ERROR_SUCCESS);
    const DWORD length = moduleFileName(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
      path.resize(path.size() + 64);
      continue;
    }
    // The length is clamped to the buffer size; a failing call that returns 0 leaves an empty
    // path.
    path.resize(length < path.size() ? length : path.size());
    break;
  }
  const auto slash = path.rfind(L'\\');
  // Keeps the backslash: "C:\App\svc.exe" becomes "C:\App\".
  return slash == std::wstring::npos ? path : path.substr(0, slash + 1);
}

std::wstring BuildModulePath(const char* folder, const char* fileName) {
  std::wstring path = folder && *folder ? Utf8ToWide(folder) : GetExecutableDirectory();
  // "D:\sdk" gains a backslash, "D:/sdk/" keeps its slash, and an empty folder becomes a lone
  // backslash before the file name.
  if (path.empty() || (path.back() != L'\\' && path.back() != L'/')) path += L'\\';
  return path + Utf8ToWide(fileName);
}

SdkObjectFactory::SdkObjectFactory(SdkObjectFactoryHooks hooks, SdkObjectFactoryLog log)
    : m_logCallbacks(Logging::GetLogCallbacksV2()), m_hooks(std::move(hooks)), m_log(std::move(log)) {}

SdkObjectFactory::~SdkObjectFactory() = default;

void SdkObjectFactory::LogError(const std::string& text) const {
  if (m_log)
    m_log(Logging::LogSeverity::Error, text);
  else
    Logging::LogError(g_log, text);
}

void SdkObjectFactory::CreateTelemetry(const std::wstring& serviceName) {
  // Skipped when a telemetry service is already registered, so a second call creates no second
  // service.
  if (!m_hooks.createTelemetry || DiObjects::Get<ITelemetryService>()) return;
  try {
    m_hooks.createTelemetry(serviceName);
  } catch (const std::system_error& e) {
    LogError(std::string("Could not initialize telemetry. Status: ") + e.what());
    throw;
  }
}

void SdkObjectFactory::CreateHealthMonitor() {
  if (!m_hooks.createHealthMonitor) return;
  try {
    m_hooks.createHealthMonitor();
  } catch (const std::exception& e) {
    LogError(std::string("Could not initialize the health monitor. Status: ") + e.what());
    throw;
  }
}

void SdkObjectFactory::CreateQuarantine(bool rtpAvailable) {
  try {
    // Rebuilt before each consumer so that the table matches this step's rtpAvailable.
    SetupFileOperations(m_fileOperations, rtpAvailable);
    auto quarantine = std::make_shared<Quarantine::Quarantine>();
    const std::string folder = PathToUtf8(GetDataDirectory(L"quarantine"));
    const std::uint32_t status = quarantine->Initialize(folder, m_logCallbacks, &m_fileOperations, {}, 0);
    // A nonzero status throws before registration, so IQuarantine is registered only after a
    // successful Initialize; the catch below logs and rethrows.
    if (status != 0) throw std::runtime_error("Could not initialize quarantine. Status: " + std::to_string(status));
    DiObjects::Register<Quarantine::IQuarantine>(quarantine);
  } catch (const std::exception& e) {
    LogError(e.what());
    throw;
  }
}

void SdkObjectFactory::CreateRemediation(bool rtpAvailable) {
  const ProxySettings proxy = GetEffectiveProxySettings(WinHttp::ProtocolType::Https);
  if (!proxy.server.empty())
    Logging::Log(g_log, Logging::LogSeverity::Information, "Initializing remediation with proxy {}:{}", proxy.server,
                 proxy.port);
  const std::wstring moduleFolder = GetExecutableDirectory();
  const Remediation::RemediationConfigurationRecord configuration(moduleFolder, proxy);

  // Each pair is a context and a function address; the quarantine context is whatever IQuarantine
  // is registered, or null when none is.
  auto& pairs = m_remediationPairs;
  pairs.copyToQuarantine = {DiObjects::Get<Quarantine::IQuarantine>().get(),
                            reinterpret_cast<void*>(&CopyToQuarantineCallback)};
  RealtimeProtectionSDK* const sdk = DiObjects::Get<RealtimeProtectionSDK>().get();
  pairs.protection = {};
  // Protection callbacks need both the module and rtpAvailable; otherwise they stay empty after
  // the reset above.
  if (sdk && rtpAvailable)
    pairs.protection = {{sdk, reinterpret_cast<void*>(&ProtectPathCallback)},
                        {sdk, reinterpret_cast<void*>(&ProtectRegistryKeyCallback)},
                        {sdk, reinterpret_cast<void*>(&ProtectItemWithNameCallback)}};
  pairs.features = {};
  pairs.remediateDriver = {};
  // Feature and driver callbacks depend on rtpAvailable alone and carry the module pointer as
  // their context.
  if (rtpAvailable) {
    pairs.features = {{sdk, reinterpret_cast<void*>(&SetRemediationFeatureCallback)},
                      {sdk, reinterpret_cast<void*>(&IsRemediationFeatureOnCallback)}};
    pairs.remediateDriver = {sdk, reinterpret_cast<void*>(&RemediateDriverCallback)};
  }
  // Both refreshes must come before BuildRemediationCallbacks, which reads the pairs and the
  // file-operations table.
  SetupExclusionCallbacks(rtpAvailable);
  SetupFileOperations(m_fileOperations, rtpAvailable);
  pairs.isPathProtected = {nullptr, reinterpret_cast<void*>(&IsPathProtectedCallback)};
  const RemediationCallbacks callbacks = BuildRemediationCallbacks(pairs, m_logCallbacks, m_fileOperations, GetMixpanelCallbacks(),
                                                                     GetTelemetryCallbacks());

  auto binding = std::make_shared<Remediation::RemediationWrapper>(moduleFolder, configuration.Get(), callbacks);
  // The registered wrapper receives the address of the member file-operations table.
  DiObjects::Register(std::make_shared<RemediationWrapper>(std::move(binding), &m_fileOperations));
}

void SdkObjectFactory::CreateNetProtection() {
  if (m_hooks.createNetProtection) m_hooks.createNetProtection();
}

void SdkObjectFactory::CreateRealtimeProtection() {
  // Loaded from onaccess.dll beside the executable and registered under both its own type and the
  // interface, so a lookup by either returns this object.
  auto module = std::make_shared<RealtimeProtectionSDK>(GetExecutableDirectory() + L"onaccess.dll");
  DiObjects::Register(module);
  DiObjects::Register<IRealtimeProtectionSDK>(module);
}

void SdkObjectFactory::CreateCoreSdk(const std::string& uniqueId) {
  auto checkProxyChange = CoreSdkLoaderFactory::RegisterCoreSdkLoader(uniqueId, m_logCallbacks);
  DiObjects::Register<ICoreSdkLoader>(std::make_shared<CoreSdkLoaderHolder>(DiObjects::Get<CoreSdk::CoreSdkLoader>()));
  // The previous loader is gone now; its callback may go with it.
  m_checkProxyChange = std::move(checkProxyChange);
}

void SdkObjectFactory::CreateAmsiEngine(bool rtpAvailable) {
  // On older Windows the step only logs and returns before the hook is called.
  if (!IsWindowsVersionOrGreater(10, 0, 0)) {
    Logging::Log(g_log, Logging::LogSeverity::Information, "AMSI is available starting in Windows 10.");
    return;
  }
  if (!m_hooks.createAmsiEngine) return;
  try {
    SetupFileOperations(m_fileOperations, rtpAvailable);
    m_hooks.createAmsiEngine(&m_fileOperations);
  } catch (const std::exception& e) {
    LogError(std::string("Could not initialize AMSI engine. Status: ") + e.what());
  }
}

void SdkObjectFactory::CreateFirewall(std::wstring serviceName) {
  if (m_hooks.createFirewall) m_hooks.createFirewall(std::move(serviceName));
}

void SdkObjectFactory::CreateScanner(bool rtpAvailable) {
  try {
    SetupFileOperations(m_fileOperations, rtpAvailable);
    // The scanner gets the freshly set up table and the executable folder; on failure nothing is
    // registered and the exception does not reach the caller.
    auto scanner = std::make_shared<Scanner>(m_fileOperations, GetExecutableDirectory());
    DiObjects::Register(scanner);
    DiObjects::Register<IScanner>(scanner);
  } catch (const std::exception& e) {
    LogError(std::string("Could not initialize Scanner. Status: ") + e.what());
  }
}

void SdkObjectFactory::SetupExclusionCallbacks(bool rtpAvailable) {
  // Reset first so that a later call with rtpAvailable false clears list callbacks left by an
  // earlier one.
  auto& pairs = m_remediationPairs.exclusionLists;
  pairs = {};
  if (!rtpAvailable) return;
  // The callbacks use the concrete service reached by dynamic_cast from the registered interface.
  auto* service = dynamic_cast<FileExclusionService*>(DiObjects::Get<IFileExclusionService>().get());
  pairs.setList = {service, reinterpret_cast<void*>(&FileExclusionService::SetExclusionListCallback)};
  pairs.getList = {service, reinterpret_cast<void*>(&FileExclusionService::GetExclusionListCallback)};
}

}  // namespace Velqa::Tarvex
