#pragma once
// The local scanner as the loader holds it: the scanner-update library's update
// object (which also makes local scanning instances) and the live instances.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "engine/abi/engine_abi.h"
#include "engine/plugin_instance.h"

namespace Velqa::CoreSdk {
class CoreLoggerWrapper;
}

namespace Velqa::CoreSdk::Cores {

class CoreSdkLocalScannerPlugin {
 public:
  using UpdateObject = std::shared_ptr<qirm::keupdate::ZARerirezUpdateV2>;
  using LocalScannerModule = CoreSdk::LocalScannerModule;

  CoreSdkLocalScannerPlugin(std::shared_ptr<CoreLoggerWrapper> logger, UpdateObject update)
      : m_logger(std::move(logger)), m_update(std::move(update)) {}

  const UpdateObject& UpdateObjectRef() const { return m_update; }

  // A new record in `instance`, or CoreInitializationError when the library refuses one.
  CoreResult CreateInstance(PluginInstance** instance);
  // Releases the record's engine instance and the record; `instance` is empty afterwards.
  void ReleasePluginInstance(PluginInstance*& instance);

  // Zeros when unavailable (logged at Warning).
  static qirm::plugins::localscanner::Version GetLocalScannerVersion(const UpdateObject& update,
                                                                     const std::shared_ptr<CoreLoggerWrapper>& logger,
                                                                     LocalScannerModule module);
  static qirm::plugins::localscanner::Date GetLocalScannerDate(const UpdateObject& update,
                                                               const std::shared_ptr<CoreLoggerWrapper>& logger,
                                                               LocalScannerModule module);
  std::uint64_t GetVdfSignatureCount(const std::shared_ptr<CoreLoggerWrapper>& logger) const;

 private:
  std::shared_ptr<CoreLoggerWrapper> m_logger;
  UpdateObject m_update;
  std::mutex m_mutex;
  std::unordered_set<PluginInstance*> m_instances;
};

}  // namespace Velqa::CoreSdk::Cores
