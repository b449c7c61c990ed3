/*
 * Saves, blocks and unblocks the caches reachable through the CoreSdkLoader held in DiObjects.
 * SaveCoreSdkCaches asks two cloud plugins and the loader's three caches to save, folds each
 * failure into a bit mask and logs one error line per set bit. The INetProtectionCache in
 * DiObjects is saved afterwards even when no loader is registered. Block and Unblock reach the
 * same three caches through ForEachCache.
 */
#include "caching/core_sdk_caches.h"

#include <cstdint>
#include <exception>

#include "caching/cache_engine_clean_files.h"
#include "caching/cache_file_hash.h"
#include "caching/cache_file_url.h"
#include "common/di_objects.h"
#include "common/logging.h"
#include "engine/cloud_plugins.h"
#include "engine/core_sdk_loader.h"

namespace Velqa::Caching {
namespace {

const Logging::Logger g_log("Tarvex");

// The failure mask's bits in the order their lines are written.
struct SaveFailure {
  std::uint32_t bit;
  const char* name;
};
constexpr SaveFailure kSaveFailures[] = {
    {1, "KUC"}, {2, "KPC"}, {4, "file hash"}, {8, "url"}, {16, "save engine clean file"},
};

// A plugin's save that answers anything but success, or cannot run, failed.
template <typename Plugin>
bool SavedPluginCache(Plugin& plugin) {
  try {
    // Compares against the Ok value of whatever type SaveCache returns; only std::exception is
    // caught, so anything else thrown leaves SaveCoreSdkCaches.
    return plugin.SaveCache() == decltype(plugin.SaveCache())::Ok;
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Cloud plugin cache save failed: {}", e.what());
    return false;
  }
}

template <typename Act>
void ForEachCache(CoreSdk::CoreSdkLoader& loader, Act&& act) {
  // Caches the loader does not hold are skipped; the others are visited in the order file hash,
  // url, engine clean files.
  if (const auto& cache = loader.FileHashCache()) act(*cache);
  if (const auto& cache = loader.UrlCache()) act(*cache);
  if (const auto& cache = loader.EngineCleanFilesCache()) act(*cache);
}

}  // namespace

void SaveCoreSdkCaches() {
  if (const auto loader = Tarvex::DiObjects::Get<CoreSdk::CoreSdkLoader>()) {
    // A plugin the loader does not hold has nothing to save.
    std::uint32_t failures = 0;
    // Bit 1 (logged as KUC) marks the URL checker plugin, and bit 2 (KPC) marks the cloud scanner.
    if (const auto plugin = loader->UrlCheckerPlugin(); plugin && !SavedPluginCache(*plugin)) failures |= 1;
    if (const auto plugin = loader->CloudScannerPlugin(); plugin && !SavedPluginCache(*plugin)) failures |= 2;
    // All three saves run even after a failure. A result of 32 adds nothing, and any other result
    // is ORed in as it is, so results 4, 32, 16 log "file hash" and "save engine clean file".
    for (const std::uint32_t result : {loader->SaveFileHashCache(), loader->SaveUrlCache(),
                                       loader->SaveEngineCleanFilesCache()})
      if (result != 32) failures |= result;
    for (const auto& failure : kSaveFailures)
      if (failures & failure.bit) Logging::LogError(g_log, "Couldn't save {} cache", failure.name);
  }
  if (const auto netProtection = Tarvex::DiObjects::Get<INetProtectionCache>()) netProtection->SaveCache();
}

void BlockCoreSdkCaches() {
  const auto loader = Tarvex::DiObjects::Get<CoreSdk::CoreSdkLoader>();
  if (!loader) return;
  ForEachCache(*loader, [](auto& cache) { cache.Block(); });
  Logging::LogDebug(g_log, "Blocked all core_sdk_loader caches");
}

void UnblockCoreSdkCaches() {
  const auto loader = Tarvex::DiObjects::Get<CoreSdk::CoreSdkLoader>();
  if (!loader) return;
  ForEachCache(*loader, [](auto& cache) { cache.Unblock(); });
  Logging::LogDebug(g_log, "Unblocked all core_sdk_loader caches");
}

}  // namespace Velqa::Caching
