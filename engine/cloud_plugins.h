#pragma once
// The loader's objects for the engine's three cloud plugins: each owns the
// engine's plugin object, its configuration and proxy text, and the instance
// records it handed out. Lock order: the reader/writer lock before the
// instance-set mutex; the configuration mutex is never held while waiting for
// the reader/writer lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "engine/abi/engine_abi.h"
#include "engine/custom_options_wrapper.h"
#include "engine/plugin_instance.h"

namespace Velqa::CoreSdk {
class CoreLoggerWrapper;
struct PluginInitData;
}  // namespace Velqa::CoreSdk

namespace Velqa::CoreSdk::Cores {

// What differs between the kinds, beside configuration and requests.
struct CloudScannerKind {
  using EnginePlugin = qirm::plugins::cloudscanner::PluginV1;
  using EngineInstance = qirm::plugins::cloudscanner::InstanceV1;
  using EngineStatus = qirm::CloudScannerStatus;
  using Status = CloudScanner::Status;
  static constexpr CoreType kType = CoreType::ProtectionCloud;
  static constexpr const char* kCreationError = "Cloud scanner creation failed, code={}";
  static Status Convert(EngineStatus status);
  static std::string Name(EngineStatus status);
  static std::string Text(Status status);
};

struct FalsePositiveCheckerKind {
  using EnginePlugin = qirm::plugins::fpchecker::PluginV1;
  using EngineInstance = qirm::plugins::fpchecker::InstanceV1;
  using EngineStatus = qirm::FpCheckerStatus;
  using Status = FalsePositiveChecker::Status;
  static constexpr CoreType kType = CoreType::FalsePositiveCloud;
  static constexpr const char* kCreationError = "False positive checker creation failed, code={}";
  static Status Convert(EngineStatus status);
  static std::string Name(EngineStatus status);
  static std::string Text(Status status);
};

struct UrlCheckerKind {
  using EnginePlugin = qirm::plugins::urlchecker::PluginV1;
  using EngineInstance = qirm::plugins::urlchecker::InstanceV1;
  using EngineStatus = qirm::UrlCheckerStatus;
  using Status = UrlChecker::Status;
  static constexpr CoreType kType = CoreType::UrlCloud;
  static constexpr const char* kCreationError = "Url checker creation failed, code={}";
  static Status Convert(EngineStatus status);
  static std::string Name(EngineStatus status);
  static std::string Text(Status status);
};

// Every conversion of an engine status raises std::runtime_error for a value
// outside the kind's table.
template <typename Kind>
class CloudPlugin {
 public:
  using Traits = Kind;
  using Status = typename Kind::Status;

  // Takes the engine plugin object of the init data's plugin id from the core;
  // throws when there is none.
  CloudPlugin(std::shared_ptr<CoreLoggerWrapper> logger, qirm::CoreV1& core, PluginInitData& data, std::string proxy);
  ~CloudPlugin();
  CloudPlugin(const CloudPlugin&) = delete;
  CloudPlugin& operator=(const CloudPlugin&) = delete;

  // 0 once the engine plugin reports ok or already initialized; a later call
  // after a failure tries again.
  Status Initialize();
  // 0 with a new record, 4 without engine plugin, 3 when the engine refuses.
  CoreResult CreateInstance(PluginInstance** instance);
  // The record's engine instance and the record; `instance` is empty afterwards.
  void ReleasePluginInstance(PluginInstance*& instance);
  Status CleanupThread();
  // The unload's uninitialisation: every listed record loses its engine
  // instance first; 3 without engine plugin.
  Status Uninitialize();
  // Releases the engine plugin object.
  void ReleaseEnginePlugin();

  const PluginInitData& Data() const { return m_data; }

 protected:
  // Runs a request once the plugin is initialised and the record has an engine
  // instance, made on its first request (also after its plugin was reloaded).
  template <typename Request>
  Status RunRequest(PluginInstance& instance, Request request);
  typename Kind::EnginePlugin* EnginePluginObject() const { return m_plugin; }
  // False when the text is the kept one already.
  bool StoreProxy(const std::string& proxy);
  void LogSetProxyFailure(typename Kind::EngineStatus status) const;
  // Commands the plugin to write its cache; 3 without engine plugin.
  Status SaveCacheCommand(const char* start, const char* result);

  std::shared_ptr<CoreLoggerWrapper> m_logger;
  PluginInitData& m_data;
  std::mutex m_mutex;  // configuration and proxy text
  std::string m_proxy;
  CustomOptionsWrapper m_options;
  std::shared_mutex m_lock;  // engine plugin object

 private:
  bool Connect(PluginInstance& instance);

  typename Kind::EnginePlugin* m_plugin = nullptr;
  std::atomic<bool> m_initialized{false};
  std::mutex m_instancesMutex;
  std::unordered_set<PluginInstance*> m_instances;
};

class CoreSdkCloudScannerPlugin final : public CloudPlugin<CloudScannerKind> {
 public:
  using CloudPlugin::CloudPlugin;
  // Throws for a refused value (std::invalid_argument), a Custom option, or a
  // configuration object that is not a GlobalConfigV2.
  void SetConfig(const CloudScanner::GlobalConfig& config);
  void SetProxy(const std::string& proxy);
  CloudScanner::Status SaveCache();
  CloudScanner::Status Scan(PluginInstance& instance, const CloudScanObject& object, std::uint32_t* verdict);

 private:
  void ApplyCloudScannerConfig();

  std::string m_baseDirectory;
  std::string m_temporaryDirectory;
  std::uint16_t m_number1 = 0;
  std::uint32_t m_number2 = 0;
  std::uint32_t m_number3 = 0;
  std::uint16_t m_number4 = 0;
  std::uint32_t m_number5 = 0;
  std::uint32_t m_number6 = 0;
  std::string m_server;
  std::string m_certificatePath;
  std::uint32_t m_number7 = 0;
};

class CoreSdkFalsePositiveCheckerPlugin final : public CloudPlugin<FalsePositiveCheckerKind> {
 public:
  using CloudPlugin::CloudPlugin;
  void SetConfig(const FalsePositiveChecker::GlobalConfig& config);
  void SetProxy(const std::string& proxy);
  FalsePositiveChecker::Status Check(PluginInstance& instance, const FalsePositiveObject& object,
                                     std::uint8_t* verdict);

 private:
  void ApplyFalsePositiveCheckerConfig();

  std::string m_baseDirectory;
};

class CoreSdkUrlCheckerPlugin final : public CloudPlugin<UrlCheckerKind> {
 public:
  using CloudPlugin::CloudPlugin;
  void SetConfig(const UrlChecker::GlobalConfig& config, const std::string& temporaryDirectory);
  void SetProxy(const std::string& proxy);
  UrlChecker::Status SaveCache();
  UrlChecker::Status Check(PluginInstance& instance, const UrlCheckRequest& request, std::uint32_t* verdict);

 private:
  void ApplyUrlCheckerConfig();

  std::string m_baseDirectory;
  std::string m_temporaryDirectory;
};

}  // namespace Velqa::CoreSdk::Cores
