/*
 * Wraps three engine cloud plugins in one template, CloudPlugin<Kind>, where each Kind supplies
 * status conversion, names and texts. The constructor looks the plugin up in the core's registry.
 * Initialize, Uninitialize, ReleaseEnginePlugin and SetConfig take m_lock exclusively, while
 * instance creation, requests, cleanup and cache commands share it. Requests initialize lazily and
 * attach an engine instance to the host's PluginInstance on first use, and each engine instance
 * handed out is listed in m_instances so that Uninitialize can release it. Each concrete plugin
 * keeps its settings under m_mutex and rebuilds the engine configuration from a reset on
 * SetConfig, while SetProxy changes only the proxy.
 */
#include "engine/cloud_plugins.h"

#include <stdexcept>

#include <fmt/format.h>

#include "engine/core_sdk_loader.h"
#include "engine/engine_names.h"
#include "engine/loader_log.h"
#include "engine/plugin_status.h"
#include "engine/status_texts.h"

namespace Velqa::CoreSdk::Cores {
namespace {

using Logging::LogSeverity;

// An empty text becomes null, which SetProxy hands to the scanner to mean no proxy. The pointer
// lives only as long as text.
const char* TextOrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// A nonzero status throws invalid_argument naming the option and the status. An apply therefore
// stops at the first refused setting, and the settings made before it stay in the engine.
template <typename Status>
void CheckOption(Status status, const std::string& name, std::string (*statusName)(Status)) {
  if (static_cast<std::uint32_t>(status) != 0)
    throw std::invalid_argument(fmt::format("failed to set option {}, status: {}", name, statusName(status)));
}

// A checker's proxy is its option 2: set to the text, or removed for none. The
// record to hand to the engine: the option as it stands, or {2, string, null}.
// The text is named: "{}" would set only the union's first byte.
qirm::OptionRecord SetProxyOption(CustomOptionsWrapper& options, std::uint32_t id, const std::string& proxy) {
  qirm::OptionRecord record{id, qirm::OptionValueType::string, {.text = nullptr}};
  if (!proxy.empty())
    options.SetString(id, proxy, record);
  else
    options.Remove(id);
  return record;
}

// Every other field is value-initialized, so the engine sees only the command id.
qirm::PluginCommand Command(std::uint32_t id) {
  qirm::PluginCommand command{};
  command.id = id;
  return command;
}

}  // namespace

// Convert maps an engine status to the host's status, Name names a raw engine status for logs, and
// Text renders a converted status.
CloudScanner::Status CloudScannerKind::Convert(EngineStatus status) { return ToCloudScannerStatus(status); }
std::string CloudScannerKind::Name(EngineStatus status) { return CloudScannerStatusName(status); }
std::string CloudScannerKind::Text(Status status) {
  return CloudScannerStatusToString(static_cast<std::uint32_t>(status));
}

FalsePositiveChecker::Status FalsePositiveCheckerKind::Convert(EngineStatus status) {
  return ToFalsePositiveCheckerStatus(status);
}
std::string FalsePositiveCheckerKind::Name(EngineStatus status) { return FpCheckerStatusName(status); }
// The false-positive text reuses the cloud scanner's table, looked up by numeric value.
std::string FalsePositiveCheckerKind::Text(Status status) {
  return CloudScannerStatusToString(static_cast<std::uint32_t>(status));
}

UrlChecker::Status UrlCheckerKind::Convert(EngineStatus status) { return ToUrlCheckerStatus(status); }
std::string UrlCheckerKind::Name(EngineStatus status) { return UrlCheckerStatusName(status); }
std::string UrlCheckerKind::Text(Status status) { return UrlCheckerStatusToString(static_cast<std::uint32_t>(status)); }

template <typename Kind>
CloudPlugin<Kind>::CloudPlugin(std::shared_ptr<CoreLoggerWrapper> logger, qirm::CoreV1& core, PluginInitData& data,
                               std::string proxy)
    : m_logger(std::move(logger)), m_data(data), m_proxy(std::move(proxy)) {
  // A missing registry, a failed lookup, or a plugin of another type all throw. A plugin returned
  // with the wrong type is released before throwing, and Kind::kCreationError is formatted with
  // the lookup status name.
  qirm::PluginsV1* registry = core.GetPlugins();
  if (!registry) throw std::runtime_error("Cannot convert PluginsV1 to Plugins by id. Result is nullptr!");
  qirm::PluginV1* plugin = nullptr;
  const qirm::CoreStatus status = registry->GetPlugin(&plugin, data.pluginId);
  m_plugin = dynamic_cast<typename Kind::EnginePlugin*>(plugin);
  if (status != qirm::CoreStatus::ok || !m_plugin) {
    if (plugin) plugin->Release();
    m_plugin = nullptr;
    throw std::runtime_error(fmt::format(fmt::runtime(Kind::kCreationError), CoreStatusName(status)));
  }
}

template <typename Kind>
CloudPlugin<Kind>::~CloudPlugin() {
  // Only a load that failed before the plugin was unloaded leaves it here.
  if (m_plugin) m_plugin->Release();
}

template <typename Kind>
auto CloudPlugin<Kind>::Initialize() -> Status {
  // The exclusive lock keeps instances and requests out while the engine initializes. After a
  // success, later calls return Ok without calling the engine, and an engine reply of
  // AlreadyInitialized also counts as success. Any other failure leaves m_initialized false, so
  // the next request tries again.
  std::unique_lock lock(m_lock);
  if (!m_plugin) return Status::NotInitialized;
  if (m_initialized) return Status::Ok;
  const Status status = Kind::Convert(m_plugin->Initialize());
  LoaderLog(m_logger, PluginStatusSeverity(static_cast<std::uint32_t>(status)), "{} initialization. Status: {}",
            m_data.displayName, Kind::Text(status));
  if (status != Status::Ok && status != Status::AlreadyInitialized) return status;
  m_initialized = true;
  return Status::Ok;
}

template <typename Kind>
CoreResult CloudPlugin<Kind>::CreateInstance(PluginInstance** instance) {
  // The shared lock lets several creations run together, with m_instancesMutex alone guarding the
  // set. The record stays owned by unique_ptr until it is listed, so a failed creation frees it
  // and leaves *instance untouched.
  std::shared_lock lock(m_lock);
  if (!m_plugin) return CoreResult::WasNotInitializedError;
  auto record = std::make_unique<PluginInstance>();
  record->logger = m_logger;
  typename Kind::EngineInstance* engine = nullptr;
  const auto status = m_plugin->CreateInstance(&engine);
  if (status != Kind::EngineStatus::ok || !engine) {
    LoaderLog(m_logger, LogSeverity::Warning, "Failed to initialize {}, code={}", m_data.fileName, Kind::Name(status));
    if (engine) engine->Release();
    return CoreResult::CoreInitializationError;
  }
  record->engineInstance = engine;
  {
    std::lock_guard instancesLock(m_instancesMutex);
    m_instances.insert(record.get());
  }
  *instance = record.release();
  return CoreResult::Success;
}

template <typename Kind>
void CloudPlugin<Kind>::ReleasePluginInstance(PluginInstance*& instance) {
  // Null is ignored. If the record still has an engine instance it is released, since Uninitialize
  // may already have released it and set it to null. The record is then unlisted and deleted, and
  // the caller's pointer is nulled so a second call does nothing.
  if (!instance) return;
  std::shared_lock lock(m_lock);
  if (instance->engineInstance) {
    instance->engineInstance->Release();
    instance->engineInstance = nullptr;
  }
  {
    std::lock_guard instancesLock(m_instancesMutex);
    m_instances.erase(instance);
  }
  delete instance;
  instance = nullptr;
}

template <typename Kind>
auto CloudPlugin<Kind>::CleanupThread() -> Status {
  // Sends the cleanup-thread command. Ok is logged at Information and any other status at Warning;
  // the converted status is returned either way.
  std::shared_lock lock(m_lock);
  if (!m_plugin) return Status::NotInitialized;
  LoaderLog(m_logger, LogSeverity::Debug, "Cleanup {} thread.", m_data.displayName);
  const auto command = Command(qirm::kPluginCommandCleanupThread);
  const Status status = Kind::Convert(m_plugin->Command(&command));
  LoaderLog(m_logger, status == Status::Ok ? LogSeverity::Information : LogSeverity::Warning,
            "Cleanup {} thread. Status: {}", m_data.displayName, Kind::Text(status));
  return status;
}

template <typename Kind>
auto CloudPlugin<Kind>::Uninitialize() -> Status {
  // Releases each listed engine instance but keeps the records listed and alive. Their owners
  // still free them through ReleasePluginInstance, and Connect attaches a new engine instance on
  // their next request.
  std::unique_lock lock(m_lock);
  if (!m_plugin) return Status::NotInitialized;
  {
    std::lock_guard instancesLock(m_instancesMutex);
    for (PluginInstance* record : m_instances) {
      if (!record->engineInstance) continue;
      record->engineInstance->Release();
      record->engineInstance = nullptr;
    }
  }
  return Kind::Convert(m_plugin->Uninitialize());
}

template <typename Kind>
void CloudPlugin<Kind>::ReleaseEnginePlugin() {
  // After this, every method answers not initialized, and the destructor has nothing to release.
  std::unique_lock lock(m_lock);
  if (!m_plugin) return;
  m_plugin->Release();
  m_plugin = nullptr;
}

template <typename Kind>
template <typename Request>
auto CloudPlugin<Kind>::RunRequest(PluginInstance& instance, Request request) -> Status {
  // Initialize is called before the shared lock is taken, because it locks m_lock exclusively
  // itself. A failed initialization becomes the request's status. The request then runs under the
  // shared lock, so it cannot overlap Uninitialize or plugin release.
  if (!m_initialized) {
    if (const Status status = Initialize(); status != Status::Ok && status != Status::AlreadyInitialized) return status;
  }
  std::shared_lock lock(m_lock);
  if (!Connect(instance)) return Status::NotInitialized;
  return request();
}

template <typename Kind>
bool CloudPlugin<Kind>::Connect(PluginInstance& instance) {
  {
    std::lock_guard recordLock(instance.scanMutex);
    if (instance.engineInstance) return true;
  }
  if (!m_plugin) return false;
  typename Kind::EngineInstance* engine = nullptr;
  const auto status = m_plugin->CreateInstance(&engine);
  if (status != Kind::EngineStatus::ok || !engine) {
    LoaderLog(m_logger, LogSeverity::Warning, "Failed to initialize {}, code={}", m_data.fileName, Kind::Name(status));
    if (engine) engine->Release();
    return false;
  }
  bool stored = false;
  {
    std::lock_guard recordLock(instance.scanMutex);
    if (!instance.engineInstance) {
      instance.engineInstance = engine;
      stored = true;
    }
  }
  if (!stored) {
    // A concurrent first request connected it meanwhile: both run on that one.
    engine->Release();
    return true;
  }
  // Listed, so that the next unload releases the new engine instance too.
  std::lock_guard instancesLock(m_instancesMutex);
  m_instances.insert(&instance);
  return true;
}

template <typename Kind>
bool CloudPlugin<Kind>::StoreProxy(const std::string& proxy) {
  // Returns false when the proxy is unchanged, so SetProxy skips the engine. m_mutex keeps m_proxy
  // consistent with a concurrent config apply.
  std::lock_guard configLock(m_mutex);
  if (proxy == m_proxy) return false;
  m_proxy = proxy;
  return true;
}

template <typename Kind>
void CloudPlugin<Kind>::LogSetProxyFailure(typename Kind::EngineStatus status) const {
  // Only logs. A refused proxy is not reported to SetProxy's caller, and m_proxy keeps the new
  // value.
  if (status != Kind::EngineStatus::ok)
    LoaderLog(m_logger, LogSeverity::Warning, "Set proxy failed, {} initialization result={}", m_data.fileName,
              Kind::Name(status));
}

template <typename Kind>
auto CloudPlugin<Kind>::SaveCacheCommand(const char* start, const char* result) -> Status {
  std::shared_lock lock(m_lock);
  if (!m_plugin) return Status::NotInitialized;
  LoaderLog(m_logger, LogSeverity::Debug, "{}", start);
  const auto command = Command(qirm::kPluginCommandSaveCache);
  const Status status = Kind::Convert(m_plugin->Command(&command));
  LoaderLog(m_logger, status == Status::Ok ? LogSeverity::Information : LogSeverity::Warning, "{}{}", result,
            Kind::Text(status));
  return status;
}

// Explicit instantiation of the three kinds, since the template's member definitions are in this
// file.
template class CloudPlugin<CloudScannerKind>;
template class CloudPlugin<FalsePositiveCheckerKind>;
template class CloudPlugin<UrlCheckerKind>;

// --- Protection cloud ---

void CoreSdkCloudScannerPlugin::SetConfig(const CloudScanner::GlobalConfig& config) {
  // The exclusive lock keeps requests out during reconfiguration. Host strings are copied with
  // null becoming empty, and m_mutex is released before the apply because ApplyCloudScannerConfig
  // locks it again.
  std::unique_lock lock(m_lock);
  {
    std::lock_guard configLock(m_mutex);
    m_baseDirectory = config.baseDirectory ? config.baseDirectory : "";
    m_temporaryDirectory = config.temporaryDirectory ? config.temporaryDirectory : "";
    m_number1 = config.number1;
    m_number2 = config.number2;
    m_number3 = config.number3;
    m_number4 = config.number4;
    m_number5 = config.number5;
    m_number6 = config.number6;
    m_server = config.server ? config.server : "";
    m_certificatePath = config.certificatePath ? config.certificatePath : "";
    m_number7 = config.number7;
    // Each custom option id passes through MapProtectionCloudCustomOption before it is stored.
    m_options.Assign(config.customOptions,
                     [this](std::uint32_t id) { return MapProtectionCloudCustomOption(m_logger, id); });
  }
  ApplyCloudScannerConfig();
}

void CoreSdkCloudScannerPlugin::ApplyCloudScannerConfig() {
  // Reset comes first, so values from an earlier apply that are now empty do not linger. The
  // temporary directory, server, certificate path and proxy are skipped when empty, while
  // baseDirectory is set even when empty. A throw leaves the settings made before it in place.
  std::lock_guard configLock(m_mutex);
  auto* plugin = EnginePluginObject();
  qirm::plugins::cloudscanner::GlobalConfigV1* first = plugin ? plugin->GetConfig() : nullptr;
  if (!first) throw std::runtime_error("Cannot get GlobalConfigV1 of the cloud scanner. Result is nullptr!");
  auto* config = dynamic_cast<qirm::plugins::cloudscanner::GlobalConfigV2*>(first);
  if (!config) throw std::runtime_error("Cannot convert GlobalConfigV1 to GlobalConfigV2. Result is nullptr!");
  const auto check = [](qirm::CloudScannerStatus status, const std::string& name) {
    CheckOption(status, name, &CloudScannerStatusName);
  };
  config->Reset();
  config->SetApiVersion(2, 1);
  check(config->SetBaseDirectory(m_baseDirectory.c_str()), "baseDirectory");
  if (!m_temporaryDirectory.empty()) check(config->SetTemporaryDirectory(m_temporaryDirectory.c_str()), "temporaryDirectory");
  config->SetNumber1(m_number1);
  config->SetNumber2(m_number2);
  config->SetNumber3(m_number3);
  config->SetNumber4(m_number4);
  config->SetNumber5(m_number5);
  config->SetNumber6(m_number6);
  if (!m_server.empty()) check(config->SetServer(m_server.c_str()), "server");
  if (!m_certificatePath.empty()) check(config->SetCertificatePath(m_certificatePath.c_str()), "certificatePath");
  if (!m_proxy.empty()) check(config->SetProxy(m_proxy.c_str()), "proxyServer");
  for (const auto& option : m_options.Options())
    check(config->SetOption(&option), CloudScannerOptionName(static_cast<qirm::CloudScannerOption>(option.id)));
  config->SetNumber7(m_number7);
}

void CoreSdkCloudScannerPlugin::SetProxy(const std::string& proxy) {
  // An unchanged proxy returns at once. Otherwise m_proxy changes even when the engine has no
  // config, and the next full apply picks it up. An empty proxy reaches the engine as null.
  if (!StoreProxy(proxy)) return;
  std::unique_lock lock(m_lock);
  auto* plugin = EnginePluginObject();
  auto* config = plugin ? plugin->GetConfig() : nullptr;
  if (!config) return;
  LogSetProxyFailure(config->SetProxy(TextOrNull(proxy)));
}

CloudScanner::Status CoreSdkCloudScannerPlugin::SaveCache() {
  return SaveCacheCommand("Saving Protection Cloud cache.", "Cloud scanner save cache command. Status: ");
}

CloudScanner::Status CoreSdkCloudScannerPlugin::Scan(PluginInstance& instance, const CloudScanObject& object,
                                                     std::uint32_t* verdict) {
  return RunRequest(instance, [&] { return instance.ScanCloud(object, verdict); });
}

// --- False-positive checker ---

void CoreSdkFalsePositiveCheckerPlugin::SetConfig(const FalsePositiveChecker::GlobalConfig& config) {
  // Same sequence as the cloud scanner, keeping only the base directory and the custom options.
  std::unique_lock lock(m_lock);
  {
    std::lock_guard configLock(m_mutex);
    m_baseDirectory = config.baseDirectory ? config.baseDirectory : "";
    m_options.Assign(config.customOptions,
                     [this](std::uint32_t id) { return MapFalsePositiveCloudCustomOption(m_logger, id); });
  }
  ApplyFalsePositiveCheckerConfig();
}

void CoreSdkFalsePositiveCheckerPlugin::ApplyFalsePositiveCheckerConfig() {
  std::lock_guard configLock(m_mutex);
  auto* plugin = EnginePluginObject();
  auto* config = plugin ? plugin->GetConfig() : nullptr;
  if (!config) throw std::runtime_error("Cannot get the false positive checker configuration. Result is nullptr!");
  config->Reset();
  // API version 2.0 here, while the other two configurations set 2.1.
  config->SetApiVersion(2, 0);
  CheckOption(config->SetBaseDirectory(m_baseDirectory.c_str()), "baseDirectory", &FpCheckerStatusName);
  // The proxy is merged into m_options as a custom option, so the loop below sends it with the
  // rest. An empty m_proxy removes it from the set instead.
  SetProxyOption(m_options, static_cast<std::uint32_t>(qirm::FpCheckerOption::proxy), m_proxy);
  for (const auto& option : m_options.Options())
    CheckOption(config->SetOption(&option), FpCheckerOptionName(static_cast<qirm::FpCheckerOption>(option.id)),
                &FpCheckerStatusName);
}

void CoreSdkFalsePositiveCheckerPlugin::SetProxy(const std::string& proxy) {
  if (!StoreProxy(proxy)) return;
  std::unique_lock lock(m_lock);
  auto* plugin = EnginePluginObject();
  auto* config = plugin ? plugin->GetConfig() : nullptr;
  if (!config) return;
  // The stored options are updated too, so a later full apply sends the same proxy. The returned
  // record is sent alone, with null text when the proxy is empty.
  const auto record = SetProxyOption(m_options, static_cast<std::uint32_t>(qirm::FpCheckerOption::proxy), proxy);
  LogSetProxyFailure(config->SetOption(&record));
}

FalsePositiveChecker::Status CoreSdkFalsePositiveCheckerPlugin::Check(PluginInstance& instance,
                                                                      const FalsePositiveObject& object,
                                                                      std::uint8_t* verdict) {
  return RunRequest(instance, [&] { return instance.CheckFalsePositive(object, verdict); });
}

// --- URL checker ---

void CoreSdkUrlCheckerPlugin::SetConfig(const UrlChecker::GlobalConfig& config, const std::string& temporaryDirectory) {
  // The temporary directory comes as its own argument rather than from config.
  std::unique_lock lock(m_lock);
  {
    std::lock_guard configLock(m_mutex);
    m_baseDirectory = config.baseDirectory ? config.baseDirectory : "";
    m_temporaryDirectory = temporaryDirectory;
    m_options.Assign(config.customOptions, [this](std::uint32_t id) { return MapUrlCloudCustomOption(m_logger, id); });
  }
  ApplyUrlCheckerConfig();
}

void CoreSdkUrlCheckerPlugin::ApplyUrlCheckerConfig() {
  std::lock_guard configLock(m_mutex);
  auto* plugin = EnginePluginObject();
  auto* config = plugin ? plugin->GetConfig() : nullptr;
  if (!config) throw std::runtime_error("Cannot get the url checker configuration. Result is nullptr!");
  const auto check = [](qirm::UrlCheckerStatus status, const std::string& name) {
    CheckOption(status, name, &UrlCheckerStatusName);
  };
  config->Reset();
  config->SetApiVersion(2, 1);
  check(config->SetBaseDirectory(m_baseDirectory.c_str()), "baseDirectory");
  if (!m_temporaryDirectory.empty()) check(config->SetTemporaryDirectory(m_temporaryDirectory.c_str()), "temporaryDirectory");
  // As with the false-positive checker, the proxy travels inside m_options and goes out with the
  // option loop.
  SetProxyOption(m_options, static_cast<std::uint32_t>(qirm::UrlCheckerOption::proxy), m_proxy);
  for (const auto& option : m_options.Options())
    check(config->SetOption(&option), UrlCheckerOptionName(static_cast<qirm::UrlCheckerOption>(option.id)));
}

void CoreSdkUrlCheckerPlugin::SetProxy(const std::string& proxy) {
  if (!StoreProxy(proxy)) return;
  std::unique_lock lock(m_lock);
  auto* plugin = EnginePluginObject();
  auto* config = plugin ? plugin->GetConfig() : nullptr;
  if (!config) return;
  const auto record = SetProxyOption(m_options, static_cast<std::uint32_t>(qirm::UrlCheckerOption::proxy), proxy);
  LogSetProxyFailure(config->SetOption(&record));
}

UrlChecker::Status CoreSdkUrlCheckerPlugin::SaveCache() {
  return SaveCacheCommand("Saving Url Cloud cache.", "URL checker save cache command. Status: ");
}

UrlChecker::Status CoreSdkUrlCheckerPlugin::Check(PluginInstance& instance, const UrlCheckRequest& request,
                                                  std::uint32_t* verdict) {
  // Runs the URL check on the instance's engine instance, initializing and connecting first if
  // needed.
  return RunRequest(instance, [&] { return instance.CheckUrls(request, verdict); });
}

}  // namespace Velqa::CoreSdk::Cores
