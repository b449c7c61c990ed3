#pragma once
// Updates, repairs and clean-ups of the local scanner's modules through the
// closed scanner-update library. None of the operations throws: every failure
// is a returned status.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/abi/engine_abi.h"

namespace Velqa::CoreSdk {
class CoreLoggerWrapper;
}

namespace Velqa::CoreSdk::Update {

enum class Status : std::uint32_t {
  Success = 0,
  InvalidParam = 1,
  OutOfMemory = 2,
  NetworkError = 3,
  FileError = 4,
  UpdateServerError = 5,
  LocalScannerError = 6,
  CoreInternalError = 7,
  MissingModule = 8,
  ApiMismatch = 9,
};

// 1 and 2 select one module set, anything else both.
using Modules = std::uint32_t;
// Bit 0: passed to the update configuration.
using Flags = std::uint32_t;
// Bits 1, 2 and 4 of a repair's result.
using RepairLocalScannerModulesDirectoriesFlags = std::uint32_t;
// Bit 0 passed to the repair configuration when not 0.
using RepairLocalScannerControlFlags = std::uint32_t;

Status ToUpdateStatus(std::uint32_t libraryStatus);
std::string UpdateStatusName(Status status);
std::string ScannerUpdateStatusToString(Status status);

using UpdateObject = std::shared_ptr<qirm::keupdate::ZARerirezUpdateV2>;
using Logger = std::shared_ptr<CoreLoggerWrapper>;

class ScannerUpdate {
 public:
  // Server and proxy are passed only when not empty; the proxy may carry
  // credentials, which no log line shows.
  static Status Update(const UpdateObject& update, const Logger& logger, Modules modules, Flags flags,
                       const std::string& server, const std::string& proxy, bool& updated, void* data);
  static Status RepairLocalScannerModulesDirectories(const UpdateObject& update, const Logger& logger,
                                                     const std::string& server, const std::string& proxy,
                                                     RepairLocalScannerModulesDirectoriesFlags& repairFlags,
                                                     RepairLocalScannerControlFlags controlFlags, void* data);
  static Status CleanupLocalScannerModulesDirectories(const UpdateObject& update, const Logger& logger);
};

}  // namespace Velqa::CoreSdk::Update
