#pragma once
// One caller's scanning instance: the engine instance it owns, the mutex that
// serialises scans on it and the file operations the caller set for it.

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
  qirm::plugins::localscanner::InstanceV1* engineInstance = nullptr;
  std::mutex scanMutex;
  std::shared_ptr<CoreSdkLoaderFopsFactory> fops;

  // Throws for a request it cannot build (std::invalid_argument for a bad kind,
  // trigger or setter status) and for an engine status outside the table.
  LocalScannerStatus ScanLocal(const LocalScanObject& object, std::uint32_t* verdict);
  LocalScannerStatus SetFileOperations(std::uint64_t userData, FopsOpenFunction open, FopsCloseFunction close,
                                       const FopsFunctionTable* table);
};

// The local verdict from a report's state: bits 0 to 2 kept, bit 3 moved to bit 4.
std::uint32_t LocalVerdictOf(std::uint32_t state);

}  // namespace Velqa::CoreSdk
