#pragma once
// The single host of the closed scanning engine: loads the engine core and the
// local scanner, binds the scanner-update library, publishes the parameters
// record through which the closed modules use the engine, and takes it all
// down again in a fixed order when the last holder lets go.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/abi/engine_abi.h"
#include "engine/backend_endpoint.h"
#include "engine/callback_tables.h"
#include "engine/engine_exclusion_provider.h"
#include "platform/core/win_types.h"

namespace Velqa::CoreSdk {

class CoreLoggerWrapper;
class CoreLoggerWrapperQirm;
class CoreSdkLoader;
class CoreSdkLoaderLocalScannerReportCallback;
class CoreSdkLoaderLocalScannerQueryCallback;
class CoreSdkLoaderCloudScannerReportCallback;
class CoreSdkLoaderCloudScannerUploadCallback;
class CoreSdkLoaderUrlCheckerReportCallback;
namespace Prefix {
class CorePrefix;
}
namespace Cores {
class CoreSdkLocalScannerPlugin;
class CoreSdkCloudScannerPlugin;
class CoreSdkFalsePositiveCheckerPlugin;
class CoreSdkUrlCheckerPlugin;
}  // namespace Cores

struct CoreSdkLoaderPaths {
  std::wstring assetsDirectory;
  std::wstring coreDirectory;
  std::wstring coreTempDirectory;
};

struct CoreSdkLoaderParameters {
  std::shared_ptr<CoreLoggerWrapper> logger;
  std::string uniqueId;
  std::string productType;
  OptionalInitializeParametersBackendConfiguration urlCloudBackend;
  OptionalInitializeParametersBackendConfiguration protectionCloudBackend;
  OptionalInitializeParametersBackendConfiguration falsePositiveCloudBackend;
  // Valid only while the loader is constructed.
  const ProxyRecord* urlCheckerProxy = nullptr;
  const ProxyRecord* protectionCloudProxy = nullptr;
  const ProxyRecord* falsePositiveCheckerProxy = nullptr;
  bool engineCleanFilesCache = true;
  bool urlCache = true;
  bool fileHashCache = true;
  std::string usageAnalyticsId;
};

// The loader's proxy-refresh hook, called before a cloud instance is created
// and before each cloud check.
struct CheckProxyChangeCallback {
  using Function = void (*)(void* context, std::uint32_t kind, CoreSdkLoader* loader);
  void* context = nullptr;
  Function function = nullptr;
};

struct PluginInitData {
  PluginInitData(std::string file, std::string display) : fileName(std::move(file)), displayName(std::move(display)) {}

  std::string fileName;
  std::string displayName;
  std::string internalName;
  std::array<std::uint32_t, 4> version{};
  qirm::PluginType pluginType = qirm::PluginType::custom;
  std::uint32_t pluginId = 0;
  std::atomic<bool> loaded{false};
  std::atomic<bool> libraryUsable{false};
  std::atomic<bool> libraryLoaded{false};
};

using ModuleReference = std::shared_ptr<std::remove_pointer_t<HMODULE>>;
class PluginInstance;

// Callback objects of one class, keyed by the caller's user data. A replaced
// object stays alive with the loader: an engine instance may still hold it.
template <typename Callback>
struct CallbackRegistry {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<Callback>> callbacks;
  std::vector<std::shared_ptr<Callback>> replaced;

  // The stored object.
  Callback& Store(void* userData, std::shared_ptr<Callback> callback) {
    std::lock_guard lock(mutex);
    auto& slot = callbacks[reinterpret_cast<std::uint64_t>(userData)];
    if (slot) replaced.push_back(std::move(slot));
    slot = std::move(callback);
    return *slot;
  }
};

class CoreSdkLoader {
 public:
  // Runs the whole initialisation; throws on failure, with everything built
  // so far released.
  CoreSdkLoader(CoreSdkLoaderPaths paths, CoreSdkLoaderParameters parameters, CheckProxyChangeCallback* hook);
  ~CoreSdkLoader();
  CoreSdkLoader(const CoreSdkLoader&) = delete;
  CoreSdkLoader& operator=(const CoreSdkLoader&) = delete;

  [[noreturn]] void ThrowMissingParameter(const std::string& name) const;

  // A full library path loaded with its own reference; the reference frees it.
  ModuleReference LoadQirmDll(const std::wstring& path) const;
  // 0, or CoreInitializationError when the core refuses the library.
  CoreResult LoadPluginLibrary(const std::shared_ptr<qirm::CoreV1>& core, PluginInitData& data);

  // Cloud proxy texts (copies, under the proxy mutex).
  std::string GetCloudScannerProxy();
  std::string GetFalsePositiveCheckerProxy();
  std::string GetUrlCheckerProxy();
  void ApplyProxySettings(const ProxyRecord* protectionCloud, const ProxyRecord* falsePositive,
                          const ProxyRecord* urlChecker);

  CoreResult CreateLocalScannerInstance(PluginInstance** instance);
  CoreResult GetLocalScannerInfo(qirm::plugins::localscanner::InfoV1** info);

  // Loads, configures and initialises the cloud plugin of a kind (2 to 4) with
  // the kind's GlobalConfig, unless it is loaded already. Throws without a core
  // and for what the engine's plugin registry or initialisation raises.
  CoreResult LoadCloudPlugin(CoreType type, const void* config);
  // 4 while the kind is not loaded; calls the proxy-refresh hook first.
  CoreResult CreateCloudScannerInstance(PluginInstance** instance);
  CoreResult CreateFalsePositiveCheckerInstance(PluginInstance** instance);
  CoreResult CreateUrlCheckerInstance(PluginInstance** instance);
  // The loader's references (empty until loaded).
  std::shared_ptr<Cores::CoreSdkCloudScannerPlugin> CloudScannerPlugin() const { return m_cloudScanner.load(); }
  std::shared_ptr<Cores::CoreSdkFalsePositiveCheckerPlugin> FalsePositiveCheckerPlugin() const {
    return m_falsePositiveChecker.load();
  }
  std::shared_ptr<Cores::CoreSdkUrlCheckerPlugin> UrlCheckerPlugin() const { return m_urlChecker.load(); }
  bool IsCloudPluginLoaded(CoreType type) const;
  // Drops the loader's reference of a cloud kind; its plugin is unloaded when
  // that was the last one (the teardown does this for every kind).
  void ReleaseCloudPlugin(CoreType type) noexcept;
  // The proxy-refresh hook, when one is installed.
  void RefreshProxy(CoreType type);
  bool HasCore() const { return static_cast<bool>(m_core); }

  const std::shared_ptr<CoreLoggerWrapper>& Logger() const { return m_parameters.logger; }
  const std::wstring& CoreTempDirectory() const { return m_coreTempDirectory; }
  const std::string& CoreTempDirectoryUtf8() const { return m_coreTempDirectoryUtf8; }
  const std::string& RandomId() const { return m_randomId; }
  const CoreSdkLoaderParameters& Parameters() const { return m_parameters; }
  CheckProxyChangeCallback* ProxyRefreshHook() const { return m_hook; }
  const std::shared_ptr<qirm::CoreV1>& Core() const { return m_core; }
  const std::shared_ptr<Cores::CoreSdkLocalScannerPlugin>& LocalScannerPlugin() const { return m_localScannerPlugin; }
  const std::shared_ptr<Prefix::CorePrefix>& Prefixes() const { return m_prefix; }
  const std::shared_ptr<Caching::FileExclusion>& Exclusions() const { return m_fileExclusion; }
  const std::shared_ptr<Caching::CacheEngineCleanFiles>& EngineCleanFilesCache() const { return m_cacheEngineCleanFiles; }
  const std::shared_ptr<Caching::CacheFileHash>& FileHashCache() const { return m_cacheFileHash; }
  const std::shared_ptr<Caching::CacheFileUrl>& UrlCache() const { return m_cacheFileUrl; }
  const std::shared_ptr<Caching::CacheManager>& CacheManagerObject() const { return m_cacheManager; }
  const std::shared_ptr<Caching::StateManager>& StateManagerObject() const { return m_stateManager; }
  // Lives and stays at its address as long as the loader.
  CoreInitializeParameters* InitializeParameters() { return &m_initParameters; }

  // Write a cache's file: 0 saved, 16 (engine clean files), 4 (file hash) or 8 (URL)
  // when the save failed or the cache could not be created, 32 when it is switched off.
  std::uint32_t SaveEngineCleanFilesCache();
  std::uint32_t SaveFileHashCache();
  std::uint32_t SaveUrlCache();

  // The scanner-update library's update and repair of the local scanner's
  // modules, holding the local-scanner core for the call; `extraData` is the
  // update request's extra-data list. Throws std::runtime_error "local scanner
  // core was not initialized" without one.
  std::uint32_t UpdateLocalScanner(std::uint32_t kind, std::uint32_t flag, const std::string& server,
                                   const ProxyRecord* proxy, bool& updated, void* extraData);
  std::uint32_t RepairLocalScannerModules(const std::string& server, const ProxyRecord* proxy,
                                          std::uint32_t& repairFlags, std::uint32_t controlFlags, void* extraData);

  // Keeps the callback object under the user data and, with an instance, hands
  // it to the instance's engine instance.
  LocalScannerStatus RegisterLocalScannerQueryCallback(PluginInstance* instance, void* userData,
                                                       LocalQueryFunction f1, LocalQueryObjectFunction f2,
                                                       LocalQueryDetailFunction f3);
  LocalScannerStatus RegisterLocalScannerReportCallback(PluginInstance* instance, void* userData,
                                                        LocalReportValueFunction f1, LocalReportValueFunction f2,
                                                        LocalReportValueFunction f3, LocalReportDetailFunction f4,
                                                        LocalReportValuesFunction f5);
  CloudScanner::Status RegisterCloudScannerReportCallback(PluginInstance* instance, void* userData,
                                                          CloudReportStateFunction f1, CloudReportValueFunction f2,
                                                          CloudReportValuePairFunction f3);
  CloudScanner::Status RegisterCloudScannerUploadCallback(PluginInstance* instance, void* userData,
                                                          CloudUploadRequestFunction f1, CloudUploadProgressFunction f2,
                                                          CloudUploadStatusFunction f3);
  UrlChecker::Status RegisterUrlCheckerReportCallback(PluginInstance* instance, void* userData, UrlReportFunction f1);

 private:
  template <typename Plugin, typename Config>
  CoreResult LoadPluginAndInitialize(const Config& config, PluginInitData& data,
                                     std::atomic<std::shared_ptr<Plugin>>& slot, std::uint32_t expected);
  template <typename Plugin>
  CoreResult CreateCloudInstance(PluginInitData& data, const std::atomic<std::shared_ptr<Plugin>>& slot,
                                 PluginInstance** instance);
  void Initialize();
  void Teardown() noexcept;
  std::shared_ptr<qirm::CoreV1> CreateCoreSdk();
  void ConfigureCore(const std::shared_ptr<qirm::CoreV1>& core);
  void SyncUniqueIdFile();
  void ReadCoreUniqueId(qirm::ConfigV1* config);
  std::shared_ptr<Cores::CoreSdkLocalScannerPlugin> InitializeZaRerirezUpdate();
  void CreateCaches();
  void CreateStateManagerAndExclusions();
  template <typename Cache>
  std::uint32_t SaveCache(bool kept, const std::shared_ptr<Cache>& cache, std::uint32_t failure, const char* name,
                          const char* start);
  void SetupBackendEndpoint(const OptionalInitializeParametersBackendConfiguration& backend, const char* feature,
                            std::unique_ptr<BackendEndpoint>& record, std::string& certificatePath);
  void FillInitializeParameters();
  void UpdateProxyText(std::string& kept, const ProxyRecord* record, bool& changed, std::uint32_t kind);

  // Members in the order their teardown relies on (reverse destruction order).
  std::wstring m_assetsDirectory;
  std::wstring m_coreDirectory;
  std::wstring m_coreTempDirectory;
  CoreSdkLoaderParameters m_parameters;
  CheckProxyChangeCallback* m_hook;
  std::unique_ptr<BackendEndpoint> m_urlCloudEndpoint;
  std::unique_ptr<BackendEndpoint> m_protectionCloudEndpoint;
  std::unique_ptr<BackendEndpoint> m_falsePositiveCloudEndpoint;
  std::string m_assetsDirectoryUtf8;
  std::string m_coreDirectoryUtf8;
  std::string m_coreTempDirectoryUtf8;
  std::string m_urlCloudCertificate;
  std::string m_protectionCloudCertificate;
  std::string m_falsePositiveCloudCertificate;
  std::string m_randomId;
  std::string m_uniqueIdFilePath;
  std::wstring m_qirmPath;
  std::wstring m_updatePath;
  std::shared_ptr<qirm::CoreV1> m_core;
  std::mutex m_pluginMapMutex;
  std::shared_ptr<Cores::CoreSdkLocalScannerPlugin> m_localScannerPlugin;
  std::shared_ptr<IEngineCacheProvider> m_cacheProvider;
  std::shared_ptr<Caching::CacheManager> m_cacheManager;
  std::shared_ptr<Caching::CacheFileHash> m_cacheFileHash;
  std::shared_ptr<Caching::CacheEngineCleanFiles> m_cacheEngineCleanFiles;
  std::shared_ptr<Caching::CacheFileUrl> m_cacheFileUrl;
  // Read without the plugin-map mutex by the entries; changed under it.
  std::atomic<std::shared_ptr<Cores::CoreSdkCloudScannerPlugin>> m_cloudScanner;
  PluginInitData m_cloudScannerData{"vivovevevo2.dll", "Cloud scanner"};
  std::atomic<std::shared_ptr<Cores::CoreSdkFalsePositiveCheckerPlugin>> m_falsePositiveChecker;
  PluginInitData m_falsePositiveCheckerData{"kfpcchecker.dll", "False Positive checker"};
  std::atomic<std::shared_ptr<Cores::CoreSdkUrlCheckerPlugin>> m_urlChecker;
  PluginInitData m_urlCheckerData{"vedozevizo.dll", "URL checker"};
  PluginInitData m_localScannerData{"zarerirez.dll", "Local scanner"};
  std::shared_ptr<Caching::StateManager> m_stateManager;
  std::shared_ptr<Caching::FileExclusion> m_fileExclusion;
  CoreInitializeParameters m_initParameters{};
  LoaderTables m_tables;
  CallbackRegistry<CoreSdkLoaderLocalScannerQueryCallback> m_localQueryCallbacks;
  CallbackRegistry<CoreSdkLoaderLocalScannerReportCallback> m_localReportCallbacks;
  CallbackRegistry<CoreSdkLoaderCloudScannerUploadCallback> m_cloudUploadCallbacks;
  CallbackRegistry<CoreSdkLoaderCloudScannerReportCallback> m_cloudReportCallbacks;
  CallbackRegistry<CoreSdkLoaderUrlCheckerReportCallback> m_urlReportCallbacks;
  std::shared_ptr<Prefix::CorePrefix> m_prefix;
  std::mutex m_proxyMutex;
  std::string m_cloudScannerProxy;
  std::string m_falsePositiveCheckerProxy;
  std::string m_urlCheckerProxy;
  std::shared_ptr<CoreLoggerWrapperQirm> m_qirmLogger;
};

// "Last core sdk error:" with what the scanner-update library's last-error object reports.
std::string FormatLastCoreSdkError(qirm::keupdate::LastErrorV1* error);

// The unique-id file's first whitespace-delimited word; empty when unreadable.
std::string ReadUniqueIdFile(const std::string& path);
// Writes the id alone; a failure is logged at Warning, never thrown.
void WriteUniqueIdFile(const std::shared_ptr<CoreLoggerWrapper>& logger, const std::string& path,
                       const std::string& id);

}  // namespace Velqa::CoreSdk
