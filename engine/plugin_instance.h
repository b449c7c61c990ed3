#pragma once
// One caller's scanning instance: the engine instance it owns, the mutex that
// serialises scans on it and the file operations the caller set for it. A URL
// checker's record uses only the engine instance.

#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/abi/engine_abi.h"

namespace Velqa::CoreSdk {

class CoreLoggerWrapper;
class CoreSdkLoaderFopsFactory;

class PluginInstance {
 public:
  std::shared_ptr<CoreLoggerWrapper> logger;
  // The instance interface of the record's plugin; released through its slot 0.
  qirm::EngineObjectV1* engineInstance = nullptr;
  std::mutex scanMutex;
  std::shared_ptr<CoreSdkLoaderFopsFactory> fops;

  // The engine instance as the interface of the record's plugin.
  template <typename Instance>
  Instance* Engine() const {
    return static_cast<Instance*>(engineInstance);
  }

  // Each throws for a request it cannot build (std::invalid_argument for a bad
  // kind, trigger, value type or setter status) and for an engine status outside
  // the plugin's table.
  LocalScannerStatus ScanLocal(const LocalScanObject& object, std::uint32_t* verdict);
  CloudScanner::Status ScanCloud(const CloudScanObject& object, std::uint32_t* verdict);
  FalsePositiveChecker::Status CheckFalsePositive(const FalsePositiveObject& object, std::uint8_t* verdict);
  UrlChecker::Status CheckUrls(const UrlCheckRequest& request, std::uint32_t* verdict);

  LocalScannerStatus SetFileOperations(std::uint64_t userData, FopsOpenFunction open, FopsCloseFunction close,
                                       const FopsFunctionTable* table);
  CloudScanner::Status SetCloudFileOperations(std::uint64_t userData, FopsOpenFunction open, FopsCloseFunction close,
                                              const FopsFunctionTable* table);
  FalsePositiveChecker::Status SetFalsePositiveFileOperations(std::uint64_t userData, FopsOpenFunction open,
                                                              FopsCloseFunction close, const FopsFunctionTable* table);
};

// The local verdict from a report's state: bits 0 to 2 kept, bit 3 moved to bit 4.
std::uint32_t LocalVerdictOf(std::uint32_t state);
// The URL verdict after a check that brought a report: the state's two bits
// join the bits the URL reports set (2 and 4); only the initial 1 goes.
std::uint32_t UrlVerdictOf(std::uint32_t state, std::uint32_t verdict);

}  // namespace Velqa::CoreSdk
