/*
 * Drives the scanner-update library's update, repair and cleanup runs and turns every outcome into
 * an Update::Status. Each run checks the updater handle, has the library create a config object,
 * fills it, runs the operation and maps the library's number through ToUpdateStatus. Config and
 * result objects sit in Owned pointers, so they are released on every path, throws included. Any
 * exception inside a run is caught, logged as a warning and answered with CoreInternalError, so
 * callers only ever see a status.
 */
#include "engine/scanner_update.h"

#include <stdexcept>

#include <fmt/format.h>

#include "engine/core_sdk_loader.h"
#include "engine/engine_names.h"
#include "engine/loader_log.h"
#include "engine/proxy_string.h"

namespace Velqa::CoreSdk::Update {
namespace {

using Logging::LogSeverity;

// The values 1, 2 and 4 of the repair result.
constexpr std::uint32_t kRepairBits = 0x1 | 0x2 | 0x4;

// Deleter for objects the library hands out: they are given back with Release() rather than
// delete, and the null check makes a call on null harmless.
struct Released {
  template <typename T>
  void operator()(T* object) const {
    if (object) object->Release();
  }
};
template <typename T>
using Owned = std::unique_ptr<T, Released>;

// Appends the updater's last error text to failure messages; callers must already have checked
// that update is not null.
std::string LastError(const UpdateObject& update) { return FormatLastCoreSdkError(update->GetLastError()); }

}  // namespace

// The library's numbering differs from Status's own: library 3 is ApiMismatch (enum value 9) and
// library 4 is NetworkError (enum value 3). Any number past 8 becomes CoreInternalError.
Status ToUpdateStatus(std::uint32_t libraryStatus) {
  switch (libraryStatus) {
    case 0:
      return Status::Success;
    case 1:
      return Status::InvalidParam;
    case 2:
      return Status::OutOfMemory;
    case 3:
      return Status::ApiMismatch;
    case 4:
      return Status::NetworkError;
    case 5:
      return Status::FileError;
    case 6:
      return Status::UpdateServerError;
    case 7:
      return Status::LocalScannerError;
    case 8:
      return Status::MissingModule;
    default:
      return Status::CoreInternalError;
  }
}

std::string UpdateStatusName(Status status) {
  static constexpr const char* kNames[] = {"Success",           "InvalidParam",      "OutOfMemory",
                                           "NetworkError",      "FileError",         "UpdateServerError",
                                           "LocalScannerError", "CoreInternalError", "MissingModule",
                                           "ApiMismatch"};
  // kNames follows the enum's order, so Status::MissingModule (8) gives "MissingModule"; a value
  // cast in from outside 0 to 9 prints as its number, e.g. 12 gives "12".
  const auto value = static_cast<std::uint32_t>(status);
  return value < std::size(kNames) ? kNames[value] : std::to_string(value);
}

std::string ScannerUpdateStatusToString(Status status) {
  static constexpr const char* kTexts[] = {"successful",
                                           "invalid param",
                                           "out of memory",
                                           "network error",
                                           "generic file read / write error",
                                           "update server error",
                                           "local scanner error",
                                           "core internal error",
                                           "local scanner engine modules missing",
                                           "api mismatch"};
  const auto value = static_cast<std::uint32_t>(status);
  // Same order as kNames, but an out-of-range value gives "unknown status" rather than its number.
  return value < std::size(kTexts) ? kTexts[value] : "unknown status";
}

Status ScannerUpdate::Update(const UpdateObject& update, const Logger& logger, Modules modules, Flags flags,
                             const std::string& server, const std::string& proxy, bool& updated, void* data) {
  // Cleared first so every failure path, exceptions included, reports no update.
  updated = false;
  try {
    if (!update) throw std::runtime_error("core updater was not initialized");
    Owned<qirm::keupdate::ZARerirezUpdateConfigV2> config(update->CreateUpdateConfig());
    if (!config) throw std::runtime_error(fmt::format("Core update config creation failed. {}", LastError(update)));
    // Only 1 and 2 pass through; any other value, 0 included, asks for module set 3, so 0 and 7
    // both send 3.
    config->SetModules(modules == 1 || modules == 2 ? modules : 3);
    // Only bit 0 of flags reaches the config: 0x3 sends 1, 0x2 sends 0.
    config->SetFlag(flags & 1);
    // A rejected server or proxy aborts the update through the catch below with CoreInternalError,
    // unlike the repair, which only warns.
    if (!server.empty())
      if (const auto status = config->SetServer(server.c_str()); status != qirm::ScannerUpdateStatus::ok)
        throw std::runtime_error(fmt::format("Failed to set update server to '{}', status={}", server,
                                             ScannerUpdateStatusName(status)));
    if (!proxy.empty())
      if (const auto status = config->SetProxy(proxy.c_str()); status != qirm::ScannerUpdateStatus::ok)
        throw std::runtime_error(fmt::format("Failed to set update proxy to '{}', status={}",
                                             ProxyTextWithoutCredentials(proxy), ScannerUpdateStatusName(status)));
    // data goes to the library as an opaque pointer; this file never reads it.
    config->SetData(data);
    qirm::keupdate::UpdateResultV1* rawResult = nullptr;
    const Status status = ToUpdateStatus(static_cast<std::uint32_t>(update->Update(config.get(), &rawResult)));
    // Wrapped before the status check so a result the library created is released even when the
    // run failed.
    Owned<qirm::keupdate::UpdateResultV1> result(rawResult);
    if (status == Status::Success) {
      // On success a missing result object is an error, since updated has nothing to be read from.
      if (!result) throw std::runtime_error(fmt::format("info object was not created. {}", LastError(update)));
      updated = result->IsUpdated();
      return Status::Success;
    }
    // Library failures are only Debug lines; the status itself goes back to the caller.
    LoaderLog(logger, LogSeverity::Debug, "Failed to update local scanner modules. Result={}. {}",
              UpdateStatusName(status), LastError(update));
    return status;
  } catch (const std::exception& e) {
    LoaderLog(logger, LogSeverity::Warning, "update failed with exception: {}", e.what());
  } catch (...) {
    LoaderLog(logger, LogSeverity::Warning, "update failed with unknown exception");
  }
  return Status::CoreInternalError;
}

Status ScannerUpdate::RepairLocalScannerModulesDirectories(const UpdateObject& update, const Logger& logger,
                                                           const std::string& server, const std::string& proxy,
                                                           RepairLocalScannerModulesDirectoriesFlags& repairFlags,
                                                           RepairLocalScannerControlFlags controlFlags, void* data) {
  try {
    // The updater check comes before repairFlags is zeroed, so a null updater leaves the caller's
    // repairFlags as they were, while any later failure leaves 0 in it.
    if (!update) throw std::runtime_error("core updater was not initialized");
    repairFlags = 0;
    Owned<qirm::keupdate::ZARerirezUpdateRepairConfigV3> config(update->CreateRepairConfig());
    if (!config)
      throw std::runtime_error(fmt::format(
          "Core repair local scanner modules directories config creation failed. {}", LastError(update)));
    // Here a rejected server or proxy is only a warning, and the repair still runs.
    if (!server.empty())
      if (const auto status = config->SetServer(server.c_str()); status != qirm::ScannerUpdateStatus::ok)
        LoaderLog(logger, LogSeverity::Warning,
                  "Failed to set update server for repair local scanner modules directories to '{}', status={}",
                  server, ScannerUpdateStatusName(status));
    if (!proxy.empty())
      if (const auto status = config->SetProxy(proxy.c_str()); status != qirm::ScannerUpdateStatus::ok)
        LoaderLog(logger, LogSeverity::Warning,
                  "Failed to set update proxy for repair local scanner modules directories to '{}', status={}",
                  ProxyTextWithoutCredentials(proxy), ScannerUpdateStatusName(status));
    config->SetData(data);
    // SetFlag is called only for a non-zero controlFlags and then receives bit 0 alone, so 2 sends
    // 0 while 0 sends nothing.
    if (controlFlags != 0) config->SetFlag(controlFlags & 1);
    qirm::keupdate::RepairResultV1* rawResult = nullptr;
    const Status status = ToUpdateStatus(static_cast<std::uint32_t>(update->Repair(config.get(), &rawResult)));
    Owned<qirm::keupdate::RepairResultV1> result(rawResult);
    if (status == Status::Success) {
      if (!result) throw std::runtime_error(fmt::format("info object was not created. {}", LastError(update)));
      // Masked with kRepairBits: a library result of 0xF gives 0x7.
      repairFlags = result->GetResult() & kRepairBits;
      return Status::Success;
    }
    LoaderLog(logger, LogSeverity::Debug, "Failed to repair local scanner modules directories. Result={}. {}",
              UpdateStatusName(status), LastError(update));
    return status;
  } catch (const std::exception& e) {
    LoaderLog(logger, LogSeverity::Warning, "repair local scanner modules directories failed with exception: {}", e.what());
  } catch (...) {
    LoaderLog(logger, LogSeverity::Warning, "repair local scanner modules directories failed with unknown exception");
  }
  return Status::CoreInternalError;
}

Status ScannerUpdate::CleanupLocalScannerModulesDirectories(const UpdateObject& update, const Logger& logger) {
  try {
    if (!update) throw std::runtime_error("core updater was not initialized");
    Owned<qirm::keupdate::ZARerirezUpdateCleanupConfigV1> config(update->CreateCleanupConfig());
    if (!config)
      throw std::runtime_error(fmt::format("Core cleanup config creation failed. {}", LastError(update)));
    // Cleanup has no result object; its status alone is the answer, and only a failure is logged.
    const Status status = ToUpdateStatus(static_cast<std::uint32_t>(update->Cleanup(config.get())));
    if (status != Status::Success)
      LoaderLog(logger, LogSeverity::Debug, "Failed to cleanup local scanner modules. Result={}. {}",
                UpdateStatusName(status), LastError(update));
    return status;
  } catch (const std::exception& e) {
    LoaderLog(logger, LogSeverity::Warning, "cleanup failed with exception: {}", e.what());
  } catch (...) {
    LoaderLog(logger, LogSeverity::Warning, "cleanup failed with unknown exception");
  }
  return Status::CoreInternalError;
}

}  // namespace Velqa::CoreSdk::Update
