/*
 * Brings up the scanning core and keeps its plugins for the rest of the process. The constructor
 * loads the core DLL, creates and configures the core, loads the local scanner plugin library and
 * the update object from a second DLL, then builds the caches, backend endpoints, initialize
 * parameters, prefix table, callback tables, state manager and exclusions, in an order where each
 * step relies on members set by earlier ones. The three cloud plugins load later on demand, under
 * the plugin-map mutex, into atomic shared slots from which instances are created. Proxy texts
 * live under their own mutex and are pushed to loaded plugins when they change. Teardown drops
 * everything in a fixed order, and the constructor also runs it when initialization throws.
 */
#include "engine/core_sdk_loader.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/product_settings.h"
#include "common/string_utils.h"
#include "common/unique_id.h"
#include "engine/callback_tables.h"
#include "engine/cloud_callbacks.h"
#include "engine/cloud_plugins.h"
#include "engine/core_logger_wrapper.h"
#include "engine/core_prefix.h"
#include "engine/engine_cache_provider.h"
#include "engine/engine_exclusion_provider.h"
#include "engine/engine_names.h"
#include "engine/status_texts.h"
#include "engine/loader_log.h"
#include "engine/local_scanner_plugin.h"
#include "engine/plugin_instance.h"
#include "engine/plugin_status.h"
#include "engine/proxy_string.h"
#include "engine/scan_callbacks.h"
#include "engine/scanner_update.h"
#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "platform/files/module.h"

namespace Velqa::CoreSdk {
namespace {

// Starting size of the buffer that receives the core's unique id; the core may ask for more
// through outOfMemory, and the buffer is then regrown.
constexpr std::size_t kUniqueIdLength = 40;

using Logging::LogSeverity;

// Log level chosen from the core status itself, so the same log line is quiet on success and
// louder on failure.
LogSeverity SeverityOf(qirm::CoreStatus status) {
  return Velqa::CoreSdk::CoreStatusSeverity(static_cast<std::uint32_t>(status));
}

std::string StatusText(qirm::CoreStatus status) { return CoreStatusToString(static_cast<std::uint32_t>(status)); }

// Looks up an export by name and casts it to the requested function pointer type. A missing export
// throws with the name and the Win32 last error instead of returning null, which aborts
// initialization.
template <typename Function>
Function Resolve(HMODULE module, const char* name) {
  auto* address = GetProcAddress(module, name);
  if (!address)
    throw std::runtime_error(
        fmt::format("Could not locate the function {} function in DLL. Error: {}", name, GetLastError()));
  return reinterpret_cast<Function>(address);
}

// A callback goes to the instance's engine instance, which keeps a plain pointer to it.
template <typename Instance, typename Callback, typename Convert>
auto HandToInstance(PluginInstance* instance, Callback& callback, Convert convert) -> decltype(convert({})) {
  using Status = decltype(convert({}));
  // A null instance returns Ok without handing anything over; the caller has already stored the
  // callback.
  if (!instance) return Status::Ok;
  auto* engine = instance->Engine<Instance>();
  // The instance exists but has no engine of the requested interface type, so nothing can receive
  // the callback.
  if (!engine) return Status::NotInitialized;
  // The engine's status is converted to the caller's status type. Because the engine keeps only a
  // plain pointer, the register methods always pass a reference to an object held in one of the
  // loader's stores.
  return convert(engine->SetCallback(&callback));
}

// UTF-8 to wide to host path; any exception from either conversion becomes false, so the unique id
// file helpers treat it as an unusable path rather than throwing.
bool ToHost(const std::string& utf8Path, std::filesystem::path& host) {
  try {
    return Platform::ToHostPath(Utf8ToWide(utf8Path), host);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Paths and parameters are moved into members, and the hook is kept as a plain pointer for
// RefreshProxy.
CoreSdkLoader::CoreSdkLoader(CoreSdkLoaderPaths paths, CoreSdkLoaderParameters parameters,
                             CheckProxyChangeCallback* hook)
    : m_assetsDirectory(std::move(paths.assetsDirectory)),
      m_coreDirectory(std::move(paths.coreDirectory)),
      m_coreTempDirectory(std::move(paths.coreTempDirectory)),
      m_parameters(std::move(parameters)),
      m_hook(hook) {
  try {
    Initialize();
  } catch (...) {
    // The core must go while the logger and its libraries still exist.
    Teardown();
    // The same exception reaches the caller; Teardown is noexcept, so it cannot replace it.
    throw;
  }
}

// Same release order as the constructor's failure path.
CoreSdkLoader::~CoreSdkLoader() { Teardown(); }

void CoreSdkLoader::Initialize() {
  // UTF-8 copies are members because their c_str pointers go to the core, the update input and the
  // initialize parameters, so they must live as long as the loader and not change.
  m_assetsDirectoryUtf8 = PathToUtf8(m_assetsDirectory);
  m_coreDirectoryUtf8 = PathToUtf8(m_coreDirectory);
  m_coreTempDirectoryUtf8 = PathToUtf8(m_coreTempDirectory);
  m_qirmPath = JoinPath(m_coreDirectory, L"qirm.dll");
  m_updatePath = JoinPath(m_coreDirectory, L"zarerirez_update.dll");
  // Recorded as 1.7 in the initialize parameters; the debug line below logs the same numbers as
  // 1.7.0.0.
  m_initParameters.majorVersion = 1;
  m_initParameters.minorVersion = 7;

  // These checks run after the conversions above, so an empty path still yields an empty UTF-8
  // member before the throw; ThrowMissingParameter logs the name first.
  if (m_coreDirectory.empty()) ThrowMissingParameter("coreDirectory");
  if (m_coreTempDirectory.empty()) ThrowMissingParameter("coreTempDirectory");
  if (m_assetsDirectory.empty()) ThrowMissingParameter("assetsDirectory");

  // Adapter passed as a raw pointer through SetLogInterface to the core and the update input, so
  // it is created before both and reset last in Teardown.
  m_qirmLogger = std::make_shared<CoreLoggerWrapperQirm>(m_parameters.logger);
  const auto& logger = m_parameters.logger;
  LoaderLog(logger, LogSeverity::Debug, "Assets path: {}", m_assetsDirectoryUtf8);
  LoaderLog(logger, LogSeverity::Debug, "Core path: {}", m_coreDirectoryUtf8);
  LoaderLog(logger, LogSeverity::Debug, "Temp path: {}", m_coreTempDirectoryUtf8);

  // The limit is compared with the UTF-8 byte count.
  if (m_parameters.productType.size() > kMaxProductTypeLength)
    throw std::runtime_error(fmt::format("Product type is longer than {}", kMaxProductTypeLength));
  // An empty id is allowed and means the core's own id handling, as SyncUniqueIdFile then skips
  // the file; a non-empty id must pass IsValidUniqueId.
  if (!m_parameters.uniqueId.empty() && !IsValidUniqueId(m_parameters.uniqueId))
    throw std::runtime_error("The provided unique id is invalid");

  // Each proxy text is built once here; after construction, reads and writes of these texts go
  // through m_proxyMutex.
  if (m_parameters.protectionCloudProxy) m_cloudScannerProxy = BuildProxyString(m_parameters.protectionCloudProxy);
  if (m_parameters.falsePositiveCheckerProxy)
    m_falsePositiveCheckerProxy = BuildProxyString(m_parameters.falsePositiveCheckerProxy);
  if (m_parameters.urlCheckerProxy) m_urlCheckerProxy = BuildProxyString(m_parameters.urlCheckerProxy);
  // The records belong to the caller's frame; never read again.
  m_parameters.protectionCloudProxy = m_parameters.falsePositiveCheckerProxy = m_parameters.urlCheckerProxy = nullptr;

  LoaderLog(logger, LogSeverity::Debug, "Product type: {}",
            m_parameters.productType.empty() ? std::string("no_product_type") : m_parameters.productType);
  // The id file is "randomid" in the temp directory; ConfigureCore hands this path to the core and
  // may rewrite the file.
  m_uniqueIdFilePath = PathToUtf8(JoinPath(m_coreTempDirectory, L"randomid"));
  LoaderLog(logger, LogSeverity::Debug, "Unique id file: {}", m_uniqueIdFilePath);
  LoaderLog(logger, LogSeverity::Debug, "Core sdk initialize parameters version: {}.{}.{}.{}", 1, 7, 0, 0);

  // CreateCoreSdk throws on any non-ok status, so the null check below is a second guard.
  std::shared_ptr<qirm::CoreV1> core = CreateCoreSdk();
  if (!core) throw std::runtime_error("Cannot initialize core sdk because core is not loaded!");
  // The unique id file and temp directory are set on the core before any plugin loads, and
  // m_randomId is read back here.
  ConfigureCore(core);
  if (const auto result = LoadPluginLibrary(core, m_localScannerData); result != CoreResult::Success)
    throw std::runtime_error(fmt::format("Cannot load local scanner plugin. Status: {}", CoreResultName(result)));
  // The member is set only after configuration and the local scanner library load succeeded; if
  // either throws, the local pointer's deleter releases the core and its DLL during unwinding.
  m_core = std::move(core);
  // Must follow the assignment above, because the update input receives m_core.get() through
  // SetCore.
  m_localScannerPlugin = InitializeZaRerirezUpdate();

  // Caches and endpoints are built before FillInitializeParameters, which copies the endpoint
  // records' addresses; CreateCaches writes the cache manager functions into m_initParameters
  // itself.
  CreateCaches();
  SetupBackendEndpoint(m_parameters.urlCloudBackend, "url cloud", m_urlCloudEndpoint, m_urlCloudCertificate);
  SetupBackendEndpoint(m_parameters.protectionCloudBackend, "protection cloud", m_protectionCloudEndpoint,
                       m_protectionCloudCertificate);
  SetupBackendEndpoint(m_parameters.falsePositiveCloudBackend, "false positive cloud", m_falsePositiveCloudEndpoint,
                       m_falsePositiveCloudCertificate);
  // Every text field filled here points into a member string, so those members must stay unchanged
  // while the core may read the parameters.
  FillInitializeParameters();
  m_prefix = std::make_shared<Prefix::CorePrefix>(logger);
  FillCallbackTables(this, m_tables, m_initParameters);
  // Runs last and writes the state manager and exclusion functions straight into m_initParameters
  // when those objects exist.
  CreateStateManagerAndExclusions();
  LoaderLog(logger, LogSeverity::Debug, "CoreSdk loader initialized");
}

// Cloud slots are cleared first, so each plugin unloads now if the loader held its last reference.
// Then the local scanner plugin, which owns the update object and its DLL, goes before the core.
// The qirm logger adapter goes last because the core and update object were given its raw pointer.
// Resetting empty members does nothing, so this is correct at any point of a partial
// initialization.
void CoreSdkLoader::Teardown() noexcept {
  ReleaseCloudPlugin(CoreType::ProtectionCloud);
  ReleaseCloudPlugin(CoreType::FalsePositiveCloud);
  ReleaseCloudPlugin(CoreType::UrlCloud);
  m_localScannerPlugin.reset();
  m_stateManager.reset();
  m_fileExclusion.reset();
  m_core.reset();
  m_cacheManager.reset();
  m_prefix.reset();
  m_cacheFileHash.reset();
  m_cacheFileUrl.reset();
  m_cacheEngineCleanFiles.reset();
  m_qirmLogger.reset();
}

// Logged as an error before the throw, so the missing name reaches the log even if the caller
// discards the exception.
void CoreSdkLoader::ThrowMissingParameter(const std::string& name) const {
  const std::string text = fmt::format("Not all mandatory parameters are set! Missing parameter name: {}", name);
  LoaderLog(m_parameters.logger, LogSeverity::Error, "{}", text);
  throw std::runtime_error(text);
}

// LOAD_LIBRARY_SEARCH_DEFAULT_DIRS limits dependent DLL lookup to the application directory,
// System32 and directories added with AddDllDirectory, leaving out the current directory and PATH.
// Failure throws system_error carrying the Win32 error code.
ModuleReference CoreSdkLoader::LoadQirmDll(const std::wstring& path) const {
  const std::string utf8 = PathToUtf8(path);
  LoaderLog(m_parameters.logger, LogSeverity::Information, "Loading core sdk dll {}", utf8);
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!module)
    throw std::system_error(static_cast<int>(GetLastError()), Platform::Win32Category(),
                            fmt::format("Cannot load dll {}", utf8));
  // The logger, not the loader: a reference may be dropped while the loader is half built.
  return ModuleReference(module, [logger = m_parameters.logger, utf8](HMODULE handle) {
    LoaderLog(logger, LogSeverity::Debug, "Releasing dll {}", utf8);
    FreeLibrary(handle);
  });
}

// The local library reference is released at return, but the core's deleter keeps its own copy, so
// the DLL stays loaded while the core exists.
std::shared_ptr<qirm::CoreV1> CoreSdkLoader::CreateCoreSdk() {
  const ModuleReference library = LoadQirmDll(m_qirmPath);
  const auto createCore = Resolve<qirm::QIRMCreateCoreFunction>(library.get(), qirm::kQirmCreateCoreExport);
  const auto createInput = Resolve<qirm::QIRMCreateCoreInputFunction>(library.get(), qirm::kQirmCreateCoreInputExport);
  qirm::CoreInputV1* rawInput = createInput();
  if (!rawInput) throw std::runtime_error("Cannot create core input object");
  // Wrapped at once so Release runs on every exit path, including the throws below.
  const std::shared_ptr<qirm::CoreInputV1> input(rawInput, [](qirm::CoreInputV1* object) { object->Release(); });
  // Requests API version 2.0 from the core.
  input->SetApiVersion(2, 0);
  input->SetLogInterface(m_qirmLogger.get());

  qirm::CoreV1* rawCore = nullptr;
  // The factory can hand back a core together with a non-ok status, so the pointer and the status
  // are checked separately.
  const qirm::CoreStatus status = createCore(input.get(), &rawCore);
  LoaderLog(m_parameters.logger, SeverityOf(status), "CoreSDK initialization. Status: {}",
            StatusText(status));
  if (!rawCore)
    throw std::runtime_error(
        fmt::format("Cannot initialize core sdk. Core instance is a nullptr. Status: {}", CoreStatusName(status)));
  // Wrapped before the status check so a non-ok status still releases the core through this
  // deleter. Release runs first; the captured library copy goes with the deleter afterwards, so
  // the DLL is never freed under a live core.
  std::shared_ptr<qirm::CoreV1> core(rawCore, [logger = m_parameters.logger, library](qirm::CoreV1* object) {
    object->Release();
    LoaderLog(logger, LogSeverity::Information, "CoreSDK uninitialization. Status: successful");
  });
  if (status != qirm::CoreStatus::ok)
    throw std::runtime_error(fmt::format("Cannot initialize core sdk. Status: {}", CoreStatusName(status)));
  return core;
}

// Idempotent through libraryLoaded: a second call returns Success without asking the core again.
CoreResult CoreSdkLoader::LoadPluginLibrary(const std::shared_ptr<qirm::CoreV1>& core, PluginInitData& data) {
  if (data.libraryLoaded) return CoreResult::Success;
  // The plugin file name is resolved against the core directory, e.g. fileName "x.dll" becomes
  // coreDirectory\x.dll, converted to UTF-8 for the core.
  const std::string path = PathToUtf8(JoinPath(m_coreDirectory, Utf8ToWide(data.fileName)));
  if (!core) throw std::runtime_error(fmt::format("Cannot load {} because core is not loaded!", data.displayName));
  const auto& logger = m_parameters.logger;
  LoaderLog(logger, LogSeverity::Information, "loading core sdk plugin {}", path);
  qirm::PluginsV1* registry = core->GetPlugins();
  if (!registry)
    throw std::runtime_error("Cannot convert PluginsV1 to Plugins for loading plugin. Result is nullptr!");
  qirm::PluginInfoV1* info = nullptr;
  const qirm::CoreStatus status = registry->LoadPlugin(path.c_str(), &info);
  LoaderLog(logger, SeverityOf(status), "Plugin {} loading. Status: {}", path, StatusText(status));
  // Name, id, type and version are copied into data only on ok; GetInternalName may be null and
  // then becomes an empty string.
  if (status == qirm::CoreStatus::ok && info) {
    data.internalName = info->GetInternalName() ? info->GetInternalName() : "";
    data.pluginId = info->GetId();
    data.pluginType = info->GetType();
    // GetVersion writes four numbers into data.version, all of which are logged below.
    info->GetVersion(data.version.data());
    LoaderLog(logger, LogSeverity::Debug, "Plugin {} loaded. id: {} name: {} internal name: {} type: {} version: {}.{}.{}.{}",
              path, data.pluginId, data.displayName, data.internalName, PluginTypeName(data.pluginType),
              data.version[0], data.version[1], data.version[2], data.version[3]);
  }
  // alreadyInitialized also counts as loaded, but in that case the fields above keep their earlier
  // values.
  if ((status == qirm::CoreStatus::ok || status == qirm::CoreStatus::alreadyInitialized) && info) {
    data.libraryUsable = true;
    data.libraryLoaded = true;
    // The info object is released on both the success and the failure path.
    info->Release();
    return CoreResult::Success;
  }
  LoaderLog(logger, LogSeverity::Warning, "Plugin {} can't be loaded. Status: {}. The returned object is empty", path,
            StatusText(status));
  if (info) info->Release();
  return CoreResult::CoreInitializationError;
}

// Order matters: the core learns the id file path, then the temp directory, then the file is
// brought in line with the caller's id and the id is read back. Any non-ok status throws.
void CoreSdkLoader::ConfigureCore(const std::shared_ptr<qirm::CoreV1>& core) {
  if (!core) throw std::runtime_error("Cannot initialize core sdk configuration because core is not loaded!");
  qirm::ConfigV1* config = core->GetConfig();
  if (!config) throw std::runtime_error("Cannot convert ConfigV1 to Config. Result is nullptr!");
  const auto& logger = m_parameters.logger;
  qirm::CoreStatus status = config->SetUniqueIdFile(m_uniqueIdFilePath.c_str());
  LoaderLog(logger, SeverityOf(status), "CoreSDK set unique id file. Status: {}", StatusText(status));
  if (status != qirm::CoreStatus::ok) throw std::runtime_error("Cannot set core sdk unique id file!");
  if (!m_coreTempDirectoryUtf8.empty()) {
    status = config->SetTemporaryDirectory(m_coreTempDirectoryUtf8.c_str());
    LoaderLog(logger, SeverityOf(status), "CoreSDK set core sdk temporary directory. Status: {}",
              StatusText(status));
    if (status != qirm::CoreStatus::ok) throw std::runtime_error("Cannot set core sdk temporary directory!");
  }
  SyncUniqueIdFile();
  ReadCoreUniqueId(config);
}

// An empty caller id leaves the file alone. Otherwise the file is rewritten only when its first
// word differs, e.g. a file holding "abc" and an id "abc" cause no write; a missing or unreadable
// file reads as empty and is rewritten.
void CoreSdkLoader::SyncUniqueIdFile() {
  const auto& logger = m_parameters.logger;
  if (m_parameters.uniqueId.empty()) {
    LoaderLog(logger, LogSeverity::Debug, "No unique id provided use default functionality");
    return;
  }
  if (ReadUniqueIdFile(m_uniqueIdFilePath) == m_parameters.uniqueId) return;
  WriteUniqueIdFile(logger, m_uniqueIdFilePath, m_parameters.uniqueId);
  LoaderLog(logger, LogSeverity::Debug, "Created new unique id file for core-sdk {}", m_uniqueIdFilePath);
}

void CoreSdkLoader::ReadCoreUniqueId(qirm::ConfigV1* config) {
  if (!config) throw std::runtime_error("Can't get unique id: ConfigV1 is nullptr!");
  // Length is in/out: the buffer size goes in, and the core's length comes back.
  std::string buffer(kUniqueIdLength, '\0');
  std::size_t length = kUniqueIdLength;
  qirm::CoreStatus status = config->GetUniqueId(buffer.data(), &length);
  // outOfMemory means the buffer was too small; length then holds the size needed, and the call is
  // repeated once with a buffer of that size.
  if (status == qirm::CoreStatus::outOfMemory) {
    buffer.assign(length, '\0');
    status = config->GetUniqueId(buffer.data(), &length);
  }
  // The string is trimmed or grown to the length the core reported, e.g. 40 reserved and 36
  // reported keeps 36 characters.
  buffer.resize(length);
  LoaderLog(m_parameters.logger, SeverityOf(status), "CoreSDK get unique id. Status: {}",
            StatusText(status));
  // m_randomId changes only when the final status is ok.
  if (status != qirm::CoreStatus::ok)
    throw std::runtime_error(fmt::format("Cannot get core sdk unique id! Status: {}", StatusText(status)));
  m_randomId = std::move(buffer);
}

// Needs m_core set, since the update input receives the raw core pointer; the update object
// returned holds its DLL through ReleaseUpdate.
std::shared_ptr<Cores::CoreSdkLocalScannerPlugin> CoreSdkLoader::InitializeZaRerirezUpdate() {
  const ModuleReference library = LoadQirmDll(m_updatePath);
  const auto create = Resolve<qirm::ZARerirezUpdateCreateFunction>(library.get(), qirm::kZARerirezUpdateCreateExport);
  const auto createInput = Resolve<qirm::ZARerirezUpdateInputCreateFunction>(library.get(), qirm::kZARerirezUpdateInputCreateExport);
  qirm::keupdate::ZARerirezUpdateInputV1* rawInput = createInput();
  if (!rawInput) throw std::runtime_error("Cannot create kescanner input object");
  const std::shared_ptr<qirm::keupdate::ZARerirezUpdateInputV1> input(
      rawInput, [](qirm::keupdate::ZARerirezUpdateInputV1* object) { object->Release(); });
  // Requests API version 2.3 from the update library; the temp directory is passed only when its
  // UTF-8 text is non-empty.
  input->SetApiVersion(2, 3);
  input->SetLogInterface(m_qirmLogger.get());
  input->SetCore(m_core.get());
  input->SetCoreDirectory(m_coreDirectoryUtf8.c_str());
  input->SetAssetsDirectory(m_assetsDirectoryUtf8.c_str());
  if (!m_coreTempDirectoryUtf8.empty()) input->SetTemporaryDirectory(m_coreTempDirectoryUtf8.c_str());
  input->SetMode(0);

  qirm::keupdate::ZARerirezUpdateV2* rawUpdate = nullptr;
  // As with the core, an object may come back with a non-ok status, so both are checked.
  const qirm::ScannerUpdateStatus status = create(input.get(), &rawUpdate);
  const auto& logger = m_parameters.logger;
  LoaderLog(logger, status == qirm::ScannerUpdateStatus::ok ? LogSeverity::Debug : LogSeverity::Error, "Local scanner initialization. Status: {}",
            Update::ScannerUpdateStatusToString(Update::ToUpdateStatus(static_cast<std::uint32_t>(status))));
  if (!rawUpdate)
    throw std::runtime_error(fmt::format("Cannot initialize Local scanner. Scanner update instance is a nullptr. Status: {}",
                                         ScannerUpdateStatusName(status)));
  // The update object keeps its library loaded; both go, in that order, with its last holder.
  struct ReleaseUpdate {
    std::shared_ptr<CoreLoggerWrapper> logger;
    // mutable because operator() is const yet must reset the reference. Resetting it inside the
    // call unloads the DLL right after Release, before the last log line, instead of whenever the
    // deleter itself is destroyed.
    mutable ModuleReference library;
    void operator()(qirm::keupdate::ZARerirezUpdateV2* object) const {
      LoaderLog(logger, LogSeverity::Debug, "Releasing local scanner update object");
      object->Release();
      LoaderLog(logger, LogSeverity::Information, "Local scanner uninitialization. Status: successful");
      library.reset();
      LoaderLog(logger, LogSeverity::Debug, "Local scanner release. Status: successful");
    }
  };
  // Wrapped before the status check so a non-ok status still releases the object and its DLL while
  // throwing.
  std::shared_ptr<qirm::keupdate::ZARerirezUpdateV2> update(rawUpdate, ReleaseUpdate{logger, library});
  if (status != qirm::ScannerUpdateStatus::ok)
    throw std::runtime_error(fmt::format("Cannot initialize Local scanner. Status: {}", ScannerUpdateStatusName(status)));
  // The plugin takes the only reference to the update object.
  return std::make_shared<Cores::CoreSdkLocalScannerPlugin>(logger, std::move(update));
}

// The provider comes from the dependency container and may be null; then every member stays null
// and only warnings are logged.
void CoreSdkLoader::CreateCaches() {
  const auto& logger = m_parameters.logger;
  const auto provider = Tarvex::DiObjects::Get<IEngineCacheProvider>();
  m_cacheProvider = provider;
  // Each object is optional: without it the loader works on, as the engine allows.
  auto make = [&](auto&& create, auto& member, const char* missing) {
    try {
      if (provider) member = create();
    } catch (const std::exception& e) {
      LoaderLog(logger, LogSeverity::Warning, "{}", e.what());
    }
    if (!member) LoaderLog(logger, LogSeverity::Warning, "{}", missing);
  };
  // The three caches are built only when their parameter flag is on; the cache manager below is
  // always attempted.
  if (m_parameters.engineCleanFilesCache)
    make([&] { return provider->CreateEngineCleanFilesCache(*this); }, m_cacheEngineCleanFiles,
         "Cannot create clean file cache.");
  if (m_parameters.urlCache)
    make([&] { return provider->CreateUrlCache(*this); }, m_cacheFileUrl, "Cannot create url cache.");
  if (m_parameters.fileHashCache)
    make([&] { return provider->CreateFileHashCache(*this); }, m_cacheFileHash, "Cannot create file hash cache.");
  PublishedObject<Caching::CacheManager, CacheManagerFunctions> manager;
  make(
      [&] {
        // The pair is kept in `manager` so its functions can be published after the object is
        // stored.
        manager = provider->CreateCacheManager(*this);
        return manager.object;
      },
      m_cacheManager, "Cannot create cache manager.");
  // Functions are published only with a live manager, so the core never gets functions without
  // their object.
  if (m_cacheManager) m_initParameters.cacheManagerFunctions = manager.functions;
}

namespace {

// Text for SaveToFile results 0 to 4; any other value logs as "unknown status".
const char* CacheSaveResultText(std::uint32_t result) {
  switch (result) {
    case 0:
      return "successful";
    case 1:
      return "core wrapper internal error";
    case 2:
      return "cache key not found";
    case 3:
      return "cache is loading";
    case 4:
      return "cache is blocked";
    default:
      return "unknown status";
  }
}

}  // namespace

// Returns 0 on success and the caller's failure value otherwise, or 32 when the cache is switched
// off by its parameter. For example, a failed file hash save returns 4, url 8 and clean files 16.
template <typename Cache>
std::uint32_t CoreSdkLoader::SaveCache(bool kept, const std::shared_ptr<Cache>& cache, std::uint32_t failure,
                                       const char* name, const char* start) {
  if (!kept) return 32;
  const auto& logger = m_parameters.logger;
  // A missing cache or a missing provider both give the failure value after a warning.
  if (!cache || !m_cacheProvider) {
    LoaderLog(logger, LogSeverity::Warning, "{} cache save, cache not initialized.", name);
    return failure;
  }
  LoaderLog(logger, LogSeverity::Debug, "{}", start);
  const std::uint32_t result = m_cacheProvider->SaveToFile(*cache);
  LoaderLog(logger, result == 0 ? LogSeverity::Information : LogSeverity::Warning, "{} cache save, result:{}", name,
            CacheSaveResultText(result));
  // Any non-zero SaveToFile result collapses to the failure value; the specific result appears
  // only in the log.
  return result == 0 ? 0 : failure;
}

std::uint32_t CoreSdkLoader::SaveEngineCleanFilesCache() {
  return SaveCache(m_parameters.engineCleanFilesCache, m_cacheEngineCleanFiles, 16, "Engine clean files",
                   "Saving engine clean files cache.");
}

std::uint32_t CoreSdkLoader::SaveFileHashCache() {
  return SaveCache(m_parameters.fileHashCache, m_cacheFileHash, 4, "File hash", "Saving File hash cache.");
}

std::uint32_t CoreSdkLoader::SaveUrlCache() {
  return SaveCache(m_parameters.urlCache, m_cacheFileUrl, 8, "Url", "Saving url cache.");
}

// The two providers are looked up separately. A null provider or a throwing create leaves its
// member null with a warning, and functions are written into m_initParameters only alongside a
// non-null object.
void CoreSdkLoader::CreateStateManagerAndExclusions() {
  const auto& logger = m_parameters.logger;
  auto warn = [&](const std::exception& e) { LoaderLog(logger, LogSeverity::Warning, "{}", e.what()); };
  if (const auto provider = Tarvex::DiObjects::Get<IEngineCacheProvider>()) {
    try {
      auto state = provider->CreateStateManager(*this);
      m_stateManager = std::move(state.object);
      if (m_stateManager) m_initParameters.stateManagerFunctions = state.functions;
    } catch (const std::exception& e) {
      warn(e);
    }
  }
  if (!m_stateManager) LoaderLog(logger, LogSeverity::Warning, "Cannot create state manager.");
  if (const auto provider = Tarvex::DiObjects::Get<IEngineExclusionProvider>()) {
    try {
      auto exclusion = provider->CreateFileExclusion(*this);
      m_fileExclusion = std::move(exclusion.object);
      if (m_fileExclusion) m_initParameters.fileExclusionCallbacks = exclusion.functions;
    } catch (const std::exception& e) {
      warn(e);
    }
  }
  if (!m_fileExclusion) LoaderLog(logger, LogSeverity::Warning, "Cannot create file exclusion manager.");
}

// Enabled exactly when the endpoint text is non-empty. The record keeps raw pointers: the endpoint
// into the backend configuration held in m_parameters, and the certificate path into the member
// string passed in, so neither string may change while the record is in use.
void CoreSdkLoader::SetupBackendEndpoint(const OptionalInitializeParametersBackendConfiguration& backend,
                                         const char* feature, std::unique_ptr<BackendEndpoint>& record,
                                         std::string& certificatePath) {
  auto endpoint = std::make_unique<BackendEndpoint>();
  const auto& logger = m_parameters.logger;
  endpoint->enabled = !backend.endpoint.empty();
  if (endpoint->enabled) {
    certificatePath = PathToUtf8(backend.certificateFile);
    endpoint->endpoint = backend.endpoint.c_str();
    endpoint->certificatePath = certificatePath.c_str();
    endpoint->useSystemCertificateStore = backend.useSystemCertificateStore;
    LoaderLog(logger, LogSeverity::Debug, "Use endpoint {} with certificate: {} for {}", backend.endpoint,
              certificatePath, feature);
  } else {
    // Disabled endpoints get empty literals instead of null pointers, and the certificate member
    // is cleared.
    certificatePath.clear();
    endpoint->endpoint = "";
    endpoint->certificatePath = "";
    LoaderLog(logger, LogSeverity::Debug, "Use no endpoint for {} feature will be disabled.", feature);
  }
  // Held through unique_ptr so its address stays fixed after FillInitializeParameters copies it.
  record = std::move(endpoint);
}

void CoreSdkLoader::FillInitializeParameters() {
  auto& p = m_initParameters;
  p.coreDirectory = m_coreDirectoryUtf8.c_str();
  // Points into m_parameters; for an empty id this is an empty string, never null.
  p.uniqueId = m_parameters.uniqueId.c_str();
  p.productType = m_parameters.productType.c_str();
  p.temporaryDirectory = m_coreTempDirectoryUtf8.c_str();
  p.mixpanelId = m_parameters.usageAnalyticsId.c_str();
  p.urlCloudEndpoint = m_urlCloudEndpoint.get();
  p.protectionCloudEndpoint = m_protectionCloudEndpoint.get();
  p.falsePositiveCloudEndpoint = m_falsePositiveCloudEndpoint.get();
  FillRecordPairs(this, m_tables, p);
}

// Each getter returns a copy under the proxy mutex, so a caller never sees a text half rewritten
// by ApplyProxySettings.
std::string CoreSdkLoader::GetCloudScannerProxy() {
  std::lock_guard lock(m_proxyMutex);
  return m_cloudScannerProxy;
}

std::string CoreSdkLoader::GetFalsePositiveCheckerProxy() {
  std::lock_guard lock(m_proxyMutex);
  return m_falsePositiveCheckerProxy;
}

std::string CoreSdkLoader::GetUrlCheckerProxy() {
  std::lock_guard lock(m_proxyMutex);
  return m_urlCheckerProxy;
}

// A null record leaves that proxy untouched. Only plugins whose text actually changed and which
// are loaded receive SetProxy.
void CoreSdkLoader::ApplyProxySettings(const ProxyRecord* protectionCloud, const ProxyRecord* falsePositive,
                                       const ProxyRecord* urlChecker) {
  bool cloudChanged = false, falsePositiveChanged = false, urlChanged = false;
  {
    // All three texts change under one lock, so a getter sees either the old or the new text of
    // each.
    std::lock_guard lock(m_proxyMutex);
    UpdateProxyText(m_cloudScannerProxy, protectionCloud, cloudChanged, 2);
    UpdateProxyText(m_falsePositiveCheckerProxy, falsePositive, falsePositiveChanged, 3);
    UpdateProxyText(m_urlCheckerProxy, urlChecker, urlChanged, 4);
  }
  // Copies taken outside the plugin-map mutex: a reference dropped under it
  // would unload its plugin, which takes that mutex again.
  const auto cloudPlugin = m_cloudScanner.load();
  const auto falsePositivePlugin = m_falsePositiveChecker.load();
  const auto urlPlugin = m_urlChecker.load();
  // Held while the texts are pushed, so no plugin can be loaded or unloaded meanwhile. The lock
  // order is plugin-map then proxy mutex, the same as LoadPluginAndInitialize.
  std::lock_guard pluginMapLock(m_pluginMapMutex);
  const auto hand = [this](bool changed, const PluginInitData& data, const auto& plugin, std::string& kept) {
    // Skips unchanged kinds, kinds not loaded, and empty slots.
    if (!changed || !data.loaded || !plugin) return;
    std::string text;
    {
      // The text is read again under the proxy mutex, so the newest value is sent even if another
      // call changed it after the block above.
      std::lock_guard lock(m_proxyMutex);
      text = kept;
    }
    plugin->SetProxy(text);
  };
  hand(cloudChanged, m_cloudScannerData, cloudPlugin, m_cloudScannerProxy);
  hand(falsePositiveChanged, m_falsePositiveCheckerData, falsePositivePlugin, m_falsePositiveCheckerProxy);
  hand(urlChanged, m_urlCheckerData, urlPlugin, m_urlCheckerProxy);
}

// Caller holds m_proxyMutex. changed is only ever set here, never cleared, so the caller must
// start it at false.
void CoreSdkLoader::UpdateProxyText(std::string& kept, const ProxyRecord* record, bool& changed, std::uint32_t kind) {
  if (!record) return;
  // Equal text is left alone, e.g. the same proxy given twice leaves changed false and logs "is
  // already set to".
  if (std::string text = BuildProxyString(record); text != kept) {
    changed = true;
    kept = std::move(text);
  }
  const auto& logger = m_parameters.logger;
  // Checked before building the message so the string concatenation and DescribeProxy are skipped
  // when debug logging is off; kind only selects the name in that message.
  if (logger && logger->ShouldLog(LogSeverity::Debug, "Core", "CoreLoader"))
    LoaderLog(logger, LogSeverity::Debug, "{}",
              "proxy for " + CoreTypeName(static_cast<CoreType>(kind)) + (changed ? " was changed to " : " is already set to ") +
                  DescribeProxy(*record));
}

namespace {

// The release step of the loader's reference to a cloud plugin.
template <typename Plugin>
void UnloadPlugin(Plugin* plugin, std::mutex& pluginMapMutex, PluginInitData& data,
                  const std::shared_ptr<CoreLoggerWrapper>& logger) noexcept {
  // Deleter of the loader's plugin references; it takes the plugin-map mutex, which is why
  // references are never dropped while that mutex is held.
  if (!plugin) return;
  try {
    std::lock_guard lock(pluginMapMutex);
    if (data.loaded) {
      // Uninitialize runs only while the kind is marked loaded; the plugin is released and deleted
      // afterwards whatever the status.
      const auto status = plugin->Uninitialize();
      LoaderLog(logger, LogSeverity::Information, "{} uninitialization. Status: {}", data.displayName,
                Plugin::Traits::Text(status));
      // Any other status, busy included, leaves the kind loaded.
      if (static_cast<std::uint32_t>(status) == 0) data.loaded = false;
    }
    plugin->ReleaseEnginePlugin();
    LoaderLog(logger, LogSeverity::Debug, "{} release. Status: {}", data.displayName, "successful");
    delete plugin;
  } catch (const std::exception& e) {
    LoaderLog(logger, LogSeverity::Error, "{} unload failed: {}", data.displayName, e.what());
    // Never destroyed: its engine objects are in a state nobody knows.
    static auto* const failedUnloads = new std::vector<void*>;
    static std::mutex failedUnloadsMutex;
    std::lock_guard lock(failedUnloadsMutex);
    failedUnloads->push_back(plugin);
  }
}

}  // namespace

// Double-checked: the unlocked check at the top returns fast, and the check under the lock stops
// two concurrent callers from both loading the same kind.
template <typename Plugin, typename Config>
CoreResult CoreSdkLoader::LoadPluginAndInitialize(const Config& config, PluginInitData& data,
                                                  std::atomic<std::shared_ptr<Plugin>>& slot, std::uint32_t expected) {
  if (!m_core) throw std::runtime_error("qirm::Core is null, plugin loading failed");
  if (data.loaded) return CoreResult::Success;
  const auto& logger = m_parameters.logger;
  // Declared before the lock: a reference dropped on the way out unloads its
  // plugin, which needs the plugin-map mutex released first.
  std::shared_ptr<Plugin> plugin;
  std::unique_lock lock(m_pluginMapMutex);
  if (data.loaded) return CoreResult::Success;
  // A failed library load returns with the lock held, which is harmless because `plugin` is still
  // empty.
  if (const CoreResult result = LoadPluginLibrary(m_core, data); result != CoreResult::Success) return result;

  std::string proxy;
  // The proxy getters take m_proxyMutex while the plugin-map mutex is held, keeping the same lock
  // order as ApplyProxySettings.
  if constexpr (std::is_same_v<Plugin, Cores::CoreSdkCloudScannerPlugin>) proxy = GetCloudScannerProxy();
  else if constexpr (std::is_same_v<Plugin, Cores::CoreSdkFalsePositiveCheckerPlugin>) proxy = GetFalsePositiveCheckerProxy();
  else proxy = GetUrlCheckerProxy();
  // The deleter captures data and the mutex by reference, so the loader must outlive every
  // reference to the plugin.
  plugin.reset(new Plugin(logger, *m_core, data, std::move(proxy)),
               [logger, &data, &mutex = m_pluginMapMutex](Plugin* object) { UnloadPlugin(object, mutex, data, logger); });

  try {
    if constexpr (std::is_same_v<Plugin, Cores::CoreSdkUrlCheckerPlugin>)
      plugin->SetConfig(config, m_coreTempDirectoryUtf8);
    else
      plugin->SetConfig(config);
  } catch (const std::exception& e) {
    LoaderLog(logger, LogSeverity::Error, "{} configuration. Error: {}", data.displayName, e.what());
    // Unlocked first because the deleter locks the same non-recursive mutex; resetting under the
    // lock would deadlock.
    lock.unlock();
    plugin.reset();
    return CoreResult::InvalidParameterError;
  }

  // Compared with `expected`; every call in LoadCloudPlugin passes 0.
  const auto status = static_cast<std::uint32_t>(plugin->Initialize());
  LoaderLog(logger, PluginStatusSeverity(status), "{} initialization. Status: {}", data.displayName,
            Plugin::Traits::Text(static_cast<typename Plugin::Status>(status)));
  if (status != expected) {
    lock.unlock();
    plugin.reset();
    return CoreResult::CoreInitializationError;
  }
  // The slot takes the only reference, leaving `plugin` empty, so nothing unloads on the way out.
  slot.store(std::move(plugin));
  data.loaded = true;
  return CoreResult::Success;
}

// config is untyped and cast according to type, so the caller must pass the matching GlobalConfig.
// An unknown type returns UnknownCoreTypeError without reading it.
CoreResult CoreSdkLoader::LoadCloudPlugin(CoreType type, const void* config) {
  switch (type) {
    case CoreType::ProtectionCloud:
      return LoadPluginAndInitialize(*static_cast<const CloudScanner::GlobalConfig*>(config), m_cloudScannerData,
                                     m_cloudScanner, 0);
    case CoreType::FalsePositiveCloud:
      return LoadPluginAndInitialize(*static_cast<const FalsePositiveChecker::GlobalConfig*>(config),
                                     m_falsePositiveCheckerData, m_falsePositiveChecker, 0);
    case CoreType::UrlCloud:
      return LoadPluginAndInitialize(*static_cast<const UrlChecker::GlobalConfig*>(config), m_urlCheckerData,
                                     m_urlChecker, 0);
    default:
      return CoreResult::UnknownCoreTypeError;
  }
}

// Calls the host's hook with the numeric type and this loader; does nothing when there is no hook
// or no function in it.
void CoreSdkLoader::RefreshProxy(CoreType type) {
  if (m_hook && m_hook->function) m_hook->function(m_hook->context, static_cast<std::uint32_t>(type), this);
}

template <typename Plugin>
CoreResult CoreSdkLoader::CreateCloudInstance(PluginInitData& data, const std::atomic<std::shared_ptr<Plugin>>& slot,
                                              PluginInstance** instance) {
  // An unloaded kind, or a cleared slot, returns WasNotInitializedError and leaves *instance
  // unwritten.
  if (!data.loaded) return CoreResult::WasNotInitializedError;
  // The local copy keeps the plugin alive during creation even if ReleaseCloudPlugin clears the
  // slot at the same time.
  const std::shared_ptr<Plugin> plugin = slot.load();
  if (!plugin) return CoreResult::WasNotInitializedError;
  RefreshProxy(Plugin::Traits::kType);
  PluginInstance* record = nullptr;
  const CoreResult result = plugin->CreateInstance(&record);
  // *instance is written only when creation succeeds with a non-null record.
  if (result == CoreResult::Success && record) {
    *instance = record;
    return result;
  }
  LoaderLog(m_parameters.logger,
            Plugin::Traits::kType == CoreType::FalsePositiveCloud ? LogSeverity::Warning : LogSeverity::Debug,
            "Failed to initialize {}, code={}", data.fileName, CoreResultName(result));
  // Success with a null record is reported as CoreInitializationError; other failures keep their
  // own code. Only the false positive checker logs this failure as a warning.
  return result == CoreResult::Success ? CoreResult::CoreInitializationError : result;
}

CoreResult CoreSdkLoader::CreateCloudScannerInstance(PluginInstance** instance) {
  return CreateCloudInstance(m_cloudScannerData, m_cloudScanner, instance);
}

CoreResult CoreSdkLoader::CreateFalsePositiveCheckerInstance(PluginInstance** instance) {
  return CreateCloudInstance(m_falsePositiveCheckerData, m_falsePositiveChecker, instance);
}

CoreResult CoreSdkLoader::CreateUrlCheckerInstance(PluginInstance** instance) {
  return CreateCloudInstance(m_urlCheckerData, m_urlChecker, instance);
}

// Reads the loaded flags only; an unknown type gives false.
bool CoreSdkLoader::IsCloudPluginLoaded(CoreType type) const {
  switch (type) {
    case CoreType::ProtectionCloud: return m_cloudScannerData.loaded;
    case CoreType::FalsePositiveCloud: return m_falsePositiveCheckerData.loaded;
    case CoreType::UrlCloud: return m_urlCheckerData.loaded;
    default: return false;
  }
}

// Storing null drops the loader's reference; the plugin unloads now if that was the last one,
// otherwise when its last holder lets go. Must not be called with m_pluginMapMutex held.
void CoreSdkLoader::ReleaseCloudPlugin(CoreType type) noexcept {
  switch (type) {
    case CoreType::ProtectionCloud: m_cloudScanner.store(nullptr); break;
    case CoreType::FalsePositiveCloud: m_falsePositiveChecker.store(nullptr); break;
    case CoreType::UrlCloud: m_urlChecker.store(nullptr); break;
    default: break;
  }
}

// Cleared first so every failure leaves a null instance.
CoreResult CoreSdkLoader::CreateLocalScannerInstance(PluginInstance** instance) {
  *instance = nullptr;
  if (!m_localScannerPlugin) return CoreResult::WasNotInitializedError;
  const CoreResult result = m_localScannerPlugin->CreateInstance(instance);
  if (result == CoreResult::Success) return result;
  LoaderLog(m_parameters.logger, LogSeverity::Debug, "Failed to create local core, code={}", CoreResultName(result));
  return result;
}

// The info is read from the update object while a temporary instance exists, and that instance is
// released before return on both paths. Any creation failure becomes CoreInternalError, with the
// original code only in the log.
CoreResult CoreSdkLoader::GetLocalScannerInfo(qirm::plugins::localscanner::InfoV1** info) {
  *info = nullptr;
  if (!m_localScannerPlugin) return CoreResult::WasNotInitializedError;
  const auto& logger = m_parameters.logger;
  PluginInstance* instance = nullptr;
  const CoreResult created = CreateLocalScannerInstance(&instance);
  if (created != CoreResult::Success || !instance) {
    LoaderLog(logger, LogSeverity::Debug, "local core info failed, {}", CoreResultToString(static_cast<std::uint32_t>(created)));
    return CoreResult::CoreInternalError;
  }
  LoaderLog(logger, LogSeverity::Debug, "getting scanner update info");
  // *info stays null when the plugin has no update object, and that case also returns
  // CoreInternalError.
  if (const auto& update = m_localScannerPlugin->UpdateObjectRef()) *info = update->GetInfo();
  CoreResult result = CoreResult::Success;
  if (!*info) {
    LoaderLog(logger, LogSeverity::Debug, "scanner update info is null");
    result = CoreResult::CoreInternalError;
  }
  m_localScannerPlugin->ReleasePluginInstance(instance);
  return result;
}

LocalScannerStatus CoreSdkLoader::RegisterLocalScannerQueryCallback(PluginInstance* instance, void* userData,
                                                                    LocalQueryFunction f1, LocalQueryObjectFunction f2,
                                                                    LocalQueryDetailFunction f3) {
  // The callback is stored in the loader under userData before being handed over, so the object
  // the engine points at stays alive in the loader.
  auto& callback = m_localQueryCallbacks.Store(
      userData, std::make_shared<CoreSdkLoaderLocalScannerQueryCallback>(m_parameters.logger, userData, f1, f2, f3));
  return HandToInstance<qirm::plugins::localscanner::InstanceV1>(instance, callback, &ToLocalScannerStatus);
}

LocalScannerStatus CoreSdkLoader::RegisterLocalScannerReportCallback(PluginInstance* instance, void* userData,
                                                                     LocalReportValueFunction f1,
                                                                     LocalReportValueFunction f2,
                                                                     LocalReportValueFunction f3,
                                                                     LocalReportDetailFunction f4,
                                                                     LocalReportValuesFunction f5) {
  // Same scheme as the query callback: stored under userData first, then handed to the local
  // scanner engine.
  auto& callback = m_localReportCallbacks.Store(userData, std::make_shared<CoreSdkLoaderLocalScannerReportCallback>(
                                                              m_parameters.logger, userData, f1, f2, f3, f4, f5));
  return HandToInstance<qirm::plugins::localscanner::InstanceV1>(instance, callback, &ToLocalScannerStatus);
}

CloudScanner::Status CoreSdkLoader::RegisterCloudScannerReportCallback(PluginInstance* instance, void* userData,
                                                                       CloudReportStateFunction f1,
                                                                       CloudReportValueFunction f2,
                                                                       CloudReportValuePairFunction f3) {
  // Stored, then handed to the cloud scanner engine; the engine's status is converted to
  // CloudScanner::Status.
  auto& callback = m_cloudReportCallbacks.Store(
      userData, std::make_shared<CoreSdkLoaderCloudScannerReportCallback>(m_parameters.logger, userData, f1, f2, f3));
  return HandToInstance<qirm::plugins::cloudscanner::InstanceV1>(instance, callback, &ToCloudScannerStatus);
}

CloudScanner::Status CoreSdkLoader::RegisterCloudScannerUploadCallback(PluginInstance* instance, void* userData,
                                                                       CloudUploadRequestFunction f1,
                                                                       CloudUploadProgressFunction f2,
                                                                       CloudUploadStatusFunction f3) {
  auto& callback = m_cloudUploadCallbacks.Store(
      userData, std::make_shared<CoreSdkLoaderCloudScannerUploadCallback>(m_parameters.logger, userData, f1, f2, f3));
  return HandToInstance<qirm::plugins::cloudscanner::InstanceV1>(instance, callback, &ToCloudScannerStatus);
}

UrlChecker::Status CoreSdkLoader::RegisterUrlCheckerReportCallback(PluginInstance* instance, void* userData,
                                                                   UrlReportFunction f1) {
  // The URL checker takes one report function; stored and handed over like the others.
  auto& callback = m_urlReportCallbacks.Store(
      userData, std::make_shared<CoreSdkLoaderUrlCheckerReportCallback>(m_parameters.logger, userData, f1));
  return HandToInstance<qirm::plugins::urlchecker::InstanceV1>(instance, callback, &ToUrlCheckerStatus);
}

// Appends only parts that report a problem; a null error gives just the header. E.g. system error
// 5 with everything else clear gives "Last core sdk error: system: 5".
std::string FormatLastCoreSdkError(qirm::keupdate::LastErrorV1* error) {
  std::string text = "Last core sdk error:";
  if (!error) return text;
  if (const auto value = error->GetSystemError(); value != 0) text = fmt::format("{} system: {}", text, value);
  if (const auto status = error->GetCoreStatus(); status != qirm::CoreStatus::ok)
    text = fmt::format("{} core: {}", text, CoreStatusName(status));
  if (const auto status = error->GetLocalScannerStatus(); status != qirm::LocalScannerStatus::ok)
    text = fmt::format("{} scanner: {}", text, LocalScannerStatusName(status));
  if (const auto value = error->GetUpdateError(); value != 0) text = fmt::format("{} update: {}", text, value);
  return text;
}

// Returns the first whitespace-separated word, or empty when the path cannot be converted, the
// file is missing, or it holds no word.
std::string ReadUniqueIdFile(const std::string& path) {
  std::filesystem::path host;
  if (!ToHost(path, host)) return {};
  std::ifstream file(host);
  std::string word;
  if (!(file >> word)) return {};
  return word;
}

void WriteUniqueIdFile(const std::shared_ptr<CoreLoggerWrapper>& logger, const std::string& path,
                       const std::string& id) {
  std::filesystem::path host;
  std::ofstream file;
  // trunc replaces the old content. If the path cannot be converted, the stream stays closed and
  // the writes below fail without effect.
  if (ToHost(path, host)) file.open(host, std::ios::out | std::ios::trunc);
  file << id;
  file.flush();
  // Both a stream that never opened and a failed write end in this warning; nothing is thrown. No
  // newline is written after the id.
  if (!file.is_open() || !file)
    LoaderLog(logger, LogSeverity::Warning, "CoreSDK could not write unique id to file: {}", path);
}

namespace {

// Throws when the plugin or its update object is missing. The returned copy keeps the plugin alive
// for the whole update, even if Teardown resets the member meanwhile.
std::shared_ptr<Cores::CoreSdkLocalScannerPlugin> LocalScannerCore(
    const std::shared_ptr<Cores::CoreSdkLocalScannerPlugin>& plugin) {
  if (!plugin || !plugin->UpdateObjectRef()) throw std::runtime_error("local scanner core was not initialized");
  return plugin;
}

}  // namespace

std::uint32_t CoreSdkLoader::UpdateLocalScanner(std::uint32_t kind, std::uint32_t flag, const std::string& server,
                                                const ProxyRecord* proxy, bool& updated, void* extraData) {
  const auto core = LocalScannerCore(m_localScannerPlugin);
  // A null proxy record becomes an empty proxy text.
  const std::string proxyText = proxy ? BuildProxyString(proxy) : std::string();
  return static_cast<std::uint32_t>(
      Update::ScannerUpdate::Update(core->UpdateObjectRef(), Logger(), kind, flag, server, proxyText, updated, extraData));
}

std::uint32_t CoreSdkLoader::RepairLocalScannerModules(const std::string& server, const ProxyRecord* proxy,
                                                       std::uint32_t& repairFlags, std::uint32_t controlFlags,
                                                       void* extraData) {
  const auto core = LocalScannerCore(m_localScannerPlugin);
  // Zeroed before the call, so the caller never reads a stale value left over from an earlier
  // repair.
  repairFlags = 0;
  const std::string proxyText = proxy ? BuildProxyString(proxy) : std::string();
  return static_cast<std::uint32_t>(Update::ScannerUpdate::RepairLocalScannerModulesDirectories(
      core->UpdateObjectRef(), Logger(), server, proxyText, repairFlags, controlFlags, extraData));
}

}  // namespace Velqa::CoreSdk
