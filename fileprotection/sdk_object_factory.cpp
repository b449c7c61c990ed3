#include "fileprotection/sdk_object_factory.h"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/di_objects.h"
#include "common/string_utils.h"
#include "engine/core_sdk_loader.h"
#include "engine/core_sdk_loader_factory.h"
#include "fileprotection/realtime_protection_sdk.h"
#include "platform/core/last_error.h"
#include "platform/files/module.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

using RealtimeProtection::CppLoader::RealtimeProtectionSDK;

// The host keeps the engine core alive through this entry until its own stop step.
class CoreSdkLoaderHolder final : public ICoreSdkLoader {
 public:
  explicit CoreSdkLoaderHolder(std::shared_ptr<CoreSdk::CoreSdkLoader> loader) : m_loader(std::move(loader)) {}

 private:
  std::shared_ptr<CoreSdk::CoreSdkLoader> m_loader;
};

}  // namespace

std::wstring GetExecutableDirectory(ModuleFileNameFunction moduleFileName) {
  if (!moduleFileName) moduleFileName = &GetModuleFileNameW;
  std::wstring path(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length = moduleFileName(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
      path.resize(path.size() + 64);
      continue;
    }
    path.resize(length < path.size() ? length : path.size());
    break;
  }
  const auto slash = path.rfind(L'\\');
  return slash == std::wstring::npos ? path : path.substr(0, slash + 1);
}

std::wstring BuildModulePath(const char* folder, const char* fileName) {
  std::wstring path = folder && *folder ? Utf8ToWide(folder) : GetExecutableDirectory();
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

void SdkObjectFactory::CreateQuarantine(bool) {}

void SdkObjectFactory::CreateRemediation(bool) {}

void SdkObjectFactory::CreateNetProtection() {
  if (m_hooks.createNetProtection) m_hooks.createNetProtection();
}

void SdkObjectFactory::CreateRealtimeProtection() {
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

void SdkObjectFactory::CreateAmsiEngine(bool) {}

void SdkObjectFactory::CreateFirewall(std::wstring serviceName) {
  if (m_hooks.createFirewall) m_hooks.createFirewall(std::move(serviceName));
}

void SdkObjectFactory::CreateScanner(bool) {}

}  // namespace Velqa::Tarvex
