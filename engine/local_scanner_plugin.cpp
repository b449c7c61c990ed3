/*
 * Wraps the engine's local scanner update object for the loader. It creates and releases plugin
 * instances, each holding one engine instance, and tracks live instances in a set guarded by
 * m_mutex until they are released. The version and date readers share InfoFor, which logs why no
 * information object is available and returns null. In that case, and when the signature count is
 * unavailable, the readers return zero-initialized values instead of failing.
 */
#include "engine/local_scanner_plugin.h"

#include "engine/core_sdk_loader.h"
#include "engine/engine_names.h"
#include "engine/loader_log.h"

namespace Velqa::CoreSdk::Cores {
namespace {

using Logging::LogSeverity;

struct Item {
  const char* name;
  bool known;
};

Item ItemOf(LocalScannerModule module, bool version) {
  // Only Engine and Vdf are known; any other module makes InfoFor log a warning and return null.
  if (module == LocalScannerModule::Engine) return {version ? "engine version" : "engine date", true};
  if (module == LocalScannerModule::Vdf) return {version ? "vdf version" : "vdf date", true};
  return {"", false};
}

// The information object, or null with the reason logged.
qirm::plugins::localscanner::InfoV1* InfoFor(const CoreSdkLocalScannerPlugin::UpdateObject& update,
                                             const std::shared_ptr<CoreLoggerWrapper>& logger,
                                             LocalScannerModule module, bool version) {
  const Item item = ItemOf(module, version);
  if (!item.known) {
    LoaderLog(logger, LogSeverity::Warning, "Scanner update object returned null info because unknown DateType: {} was used",
              LocalScannerModuleName(module));
    return nullptr;
  }
  if (!update) {
    if (version)
      LoaderLog(logger, LogSeverity::Warning, "Scanner update object is null, {} is unavailable.", item.name);
    else
      LoaderLog(logger, LogSeverity::Warning, "Scanner update object is null, {} is unavailable", item.name);
    return nullptr;
  }
  auto* info = update->GetInfo();
  if (!info)
    LoaderLog(logger, LogSeverity::Warning, "Scanner update object returned null info, {} is unavailable. {}", item.name,
              FormatLastCoreSdkError(update->GetLastError()));
  return info;
}

}  // namespace

CoreResult CoreSdkLocalScannerPlugin::CreateInstance(PluginInstance** instance) {
  // Held by unique_ptr so that the record is freed on the failure return.
  auto record = std::make_unique<PluginInstance>();
  record->logger = m_logger;
  qirm::plugins::localscanner::InstanceV1* engine = nullptr;
  const qirm::LocalScannerStatus status = m_update->CreateInstance(&engine);
  if (status != qirm::LocalScannerStatus::ok) {
    LoaderLog(m_logger, LogSeverity::Debug, "Failed to create local core, code={}. {}", LocalScannerStatusName(status),
              FormatLastCoreSdkError(m_update->GetLastError()));
    // An engine instance filled in despite a failing status is released here rather than leaked.
    if (engine) engine->Release();
    return CoreResult::CoreInitializationError;
  }
  record->engineInstance = engine;
  // The lock covers only the set insertion; creating the engine instance happens outside it.
  std::lock_guard lock(m_mutex);
  // The set keeps the raw pointer while ownership passes to the caller through release.
  m_instances.insert(record.get());
  *instance = record.release();
  return CoreResult::Success;
}

void CoreSdkLocalScannerPlugin::ReleasePluginInstance(PluginInstance*& instance) {
  // The pointer is taken by reference so that it can be nulled, which makes a repeated call do
  // nothing.
  if (!instance) return;
  std::lock_guard lock(m_mutex);
  if (instance->engineInstance) {
    instance->engineInstance->Release();
    instance->engineInstance = nullptr;
  }
  m_instances.erase(instance);
  delete instance;
  instance = nullptr;
}

qirm::plugins::localscanner::Version CoreSdkLocalScannerPlugin::GetLocalScannerVersion(
    const UpdateObject& update, const std::shared_ptr<CoreLoggerWrapper>& logger, LocalScannerModule module) {
  auto* info = InfoFor(update, logger, module, true);
  if (!info) return {};
  // Any known module other than Engine reads the Vdf values.
  return module == LocalScannerModule::Engine ? info->GetEngineVersion() : info->GetVdfVersion();
}

qirm::plugins::localscanner::Date CoreSdkLocalScannerPlugin::GetLocalScannerDate(
    const UpdateObject& update, const std::shared_ptr<CoreLoggerWrapper>& logger, LocalScannerModule module) {
  auto* info = InfoFor(update, logger, module, false);
  if (!info) return {};
  return module == LocalScannerModule::Engine ? info->GetEngineDate() : info->GetVdfDate();
}

// Reads through the plugin's own update object, not a passed one. An unavailable count returns 0,
// the same value as an empty signature set.
std::uint64_t CoreSdkLocalScannerPlugin::GetVdfSignatureCount(const std::shared_ptr<CoreLoggerWrapper>& logger) const {
  if (!m_update) {
    LoaderLog(logger, LogSeverity::Warning, "Scanner update object is null, vdf signature count is unavailable");
    return 0;
  }
  auto* info = m_update->GetInfo();
  if (!info) {
    LoaderLog(logger, LogSeverity::Warning, "Scanner update object returned null info, vdf signature count is unavailable. {}",
              FormatLastCoreSdkError(m_update->GetLastError()));
    return 0;
  }
  return info->GetVdfSignatureCount();
}

}  // namespace Velqa::CoreSdk::Cores
