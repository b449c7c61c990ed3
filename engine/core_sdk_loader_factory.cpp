/*
 * Brings the scanning engine up for the service: it gathers the installation folders, creates the
 * core's temp folder, reads the effective HTTPS proxy and the three backend settings into the
 * loader's parameters, constructs the loader, then applies the stored threat categories and the
 * exclusions before registering the loader in DiObjects. The hook handed back to the caller runs
 * OnProxyChange, which re-reads the proxy and applies it to all three clouds. The proxy record in
 * the parameters points into a ProxyCopy on the stack, so that copy must live until the loader's
 * construction has finished.
 */
#include "engine/core_sdk_loader_factory.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include <openssl/crypto.h>

#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/system_proxy.h"
#include "common/unique_id.h"
#include "engine/core_logger_wrapper.h"
#include "engine/core_prefix.h"
#include "engine/engine_exclusion_provider.h"
#include "engine/threat_categories.h"
#include "engine/usage_analytics_id.h"
#include "platform/core/system_root.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

// Creates the folder itself, not its parents; an existing one is fine.
void CreateTempDirectory(const std::wstring& folder) {
  // A folder that cannot be turned into a host path is reported as no_such_file_or_directory,
  // naming the folder as given.
  std::filesystem::path host;
  if (!Platform::ToHostPath(folder, host))
    throw std::filesystem::filesystem_error("create_directory", std::filesystem::path(PathToUtf8(folder)),
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  std::error_code error;
  // The error_code overload reports failures through `error` instead of throwing, so every failure
  // is rethrown below with the original folder's name.
  std::filesystem::create_directory(host, error);
  if (error) throw std::filesystem::filesystem_error("create_directory", std::filesystem::path(PathToUtf8(folder)), error);
}

// The proxy the engine's clouds start with; null without a configured server.
struct ProxyCopy {
  std::string server;
  std::uint32_t port = 0;
  std::string user;
  std::string password;
  CoreSdk::ProxyRecord record{};

  // The settings are copied into the members so that the record's text pointers stay valid exactly
  // as long as this object and until the next Read.
  const CoreSdk::ProxyRecord* Read() {
    const ProxySettings settings = GetEffectiveProxySettings(WinHttp::ProtocolType::Https);
    server = settings.server;
    port = static_cast<std::uint32_t>(settings.port);
    user = settings.user;
    password = settings.password;
    // An empty server means no proxy, and the caller gets null.
    if (server.empty()) return nullptr;
    record = CoreSdk::ProxyRecord{server.c_str(), port, 0, user.c_str(), password.c_str()};
    return &record;
  }
  // The password is wiped in place before the string releases its buffer.
  ~ProxyCopy() { OPENSSL_cleanse(password.data(), password.size()); }
};

// The context and the kind are ignored: one record goes to all three clouds. With no configured
// server nothing is applied, so the loader keeps its earlier proxies. Errors are logged and never
// leave the hook.
void OnProxyChange(void*, std::uint32_t, CoreSdk::CoreSdkLoader* loader) {
  try {
    ProxyCopy proxy;
    const CoreSdk::ProxyRecord* record = proxy.Read();
    if (record && loader) loader->ApplyProxySettings(record, record, record);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Failed update Core Sdk proxy settings: {}", e.what());
  }
}

}  // namespace

std::shared_ptr<CoreSdk::CheckProxyChangeCallback> CoreSdkLoaderFactory::RegisterCoreSdkLoader(
    const std::string& uniqueId, Logging::LogCallbacksV2 callbacks) {
  CoreSdk::CoreSdkLoaderPaths paths;
  paths.assetsDirectory = GetModuleDirectory(nullptr);
  paths.coreDirectory = GetCoreSdkDirectory();
  paths.coreTempDirectory = JoinPath(paths.coreDirectory, L"temp-tvx");
  CreateTempDirectory(paths.coreTempDirectory);
  Logging::Log(g_log, Logging::LogSeverity::Information, "Temp folder for CoreSDK {}", PathToUtf8(paths.coreTempDirectory));

  // Must outlive the loader's construction, because the parameters keep pointers into it.
  ProxyCopy proxy;
  const CoreSdk::ProxyRecord* proxyRecord = nullptr;
  // A failure to read the proxy does not stop initialisation; the core starts without one.
  try {
    proxyRecord = proxy.Read();
    if (proxyRecord)
      Logging::Log(g_log, Logging::LogSeverity::Information, "Initializing core with proxy {}:{}", proxy.server,
                   proxy.port);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, std::string("Initializing core with proxy failed: ") + e.what() +
                                   " initialize without proxy");
    proxyRecord = nullptr;
  }
  const std::wstring certificates = JoinPath(paths.assetsDirectory, L"certificates");

  auto& config = GetConfigStorage();
  // An id of test automation passes the check only with the configured marker.
  SetUniqueIdTestMarker(config.Get("UniqueIdTestMarker", ""));
  CoreSdk::CoreSdkLoaderParameters parameters;
  parameters.logger = std::make_shared<CoreSdk::CoreLoggerWrapper>(callbacks);
  parameters.uniqueId = uniqueId;
  parameters.productType = config.Get("ProductType", "");
  parameters.urlCloudBackend = CoreSdk::MakeBackendConfiguration(certificates, CoreSdk::DefaultUrlCloudBackend,
                                                                 CoreSdk::ReadUrlCloudEndpointSetting);
  parameters.protectionCloudBackend = CoreSdk::MakeBackendConfiguration(
      certificates, CoreSdk::DefaultProtectionCloudBackend, CoreSdk::ReadProtectionCloudEndpointSetting);
  parameters.falsePositiveCloudBackend = CoreSdk::MakeBackendConfiguration(
      certificates, CoreSdk::DefaultFalsePositiveCloudBackend, CoreSdk::ReadFalsePositiveCloudEndpointSetting);
  // All three clouds start with the same record, or with null.
  parameters.urlCheckerProxy = parameters.protectionCloudProxy = parameters.falsePositiveCheckerProxy = proxyRecord;
  parameters.usageAnalyticsId = CoreSdk::GetUsageAnalyticsId();

  auto hook = MakeProxyRefreshHook();
  // A throw here destroys the hook and leaves DiObjects untouched.
  auto loader = std::make_shared<CoreSdk::CoreSdkLoader>(std::move(paths), std::move(parameters), hook.get());

  try {
    // Prefixes may be empty; the stored choices are then skipped.
    for (const auto& entry : CoreSdk::LoadThreatCategories())
      if (const auto& prefixes = loader->Prefixes()) prefixes->SetPrefixActive(entry.name, entry.enabled);
  } catch (const std::exception& e) {
    // A damaged stored choice must not keep the engine down: the defaults stay.
    Logging::LogWarning(g_log, "Cannot apply the stored threat categories: {}", e.what());
  }

  // The provider is used only when it is registered and the loader has its exclusions; otherwise
  // one Warning is logged for each of the three exclusion kinds.
  if (const auto provider = DiObjects::Get<CoreSdk::IEngineExclusionProvider>(); provider && loader->Exclusions()) {
    provider->InitializeExclusions(*loader);
  } else {
    for (const char* kind : {"hash", "path", "process"})
      Logging::LogWarning(g_log, "{} exclusion manager not available - feature may be disabled", kind);
  }

  DiObjects::Register<CoreSdk::CoreSdkLoader>(loader);
  return hook;
}

std::shared_ptr<CoreSdk::CheckProxyChangeCallback> CoreSdkLoaderFactory::MakeProxyRefreshHook() {
  // The context stays null, since OnProxyChange does not read it.
  auto hook = std::make_shared<CoreSdk::CheckProxyChangeCallback>();
  hook->function = &OnProxyChange;
  return hook;
}

}  // namespace Velqa::Tarvex
