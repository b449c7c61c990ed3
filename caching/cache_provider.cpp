/*
 * Lets the engine loader create its three persistent caches, each in the loader's core temp
 * directory with its random id and logger and with persistence on. It also builds a cache manager
 * that registers the switched-on caches under fixed names, and builds a state manager. The save
 * calls pass each cache's result on as a number.
 */
#include "caching/cache_provider.h"

#include "caching/cache_engine_clean_files.h"
#include "caching/cache_entries.h"
#include "caching/cache_file_hash.h"
#include "caching/cache_file_url.h"
#include "caching/cache_manager.h"
#include "caching/state_manager.h"
#include "common/di_objects.h"
#include "engine/core_sdk_loader.h"
#include "engine/loader_log.h"

namespace Velqa::Caching {

std::shared_ptr<CacheEngineCleanFiles> CacheProvider::CreateEngineCleanFilesCache(CoreSdk::CoreSdkLoader& loader) {
  return std::make_shared<CacheEngineCleanFiles>(loader.CoreTempDirectory(), loader.RandomId(), loader.Logger(), true);
}

std::shared_ptr<CacheFileUrl> CacheProvider::CreateUrlCache(CoreSdk::CoreSdkLoader& loader) {
  return std::make_shared<CacheFileUrl>(loader.CoreTempDirectory(), loader.RandomId(), loader.Logger(), true);
}

std::shared_ptr<CacheFileHash> CacheProvider::CreateFileHashCache(CoreSdk::CoreSdkLoader& loader) {
  return std::make_shared<CacheFileHash>(loader.CoreTempDirectory(), loader.RandomId(), loader.Logger(), true);
}

CoreSdk::PublishedObject<CacheManager, CoreSdk::CacheManagerFunctions> CacheProvider::CreateCacheManager(
    CoreSdk::CoreSdkLoader& loader) {
  auto manager = std::make_shared<CacheManager>(loader.Logger());
  const auto& parameters = loader.Parameters();
  // A cache whose creation failed is not registered: looking it up answers "not available".
  auto add = [&](bool switchedOn, auto* cache, const char* name, CoreSdk::CacheInstanceFunctions functions,
                 const char* failed) {
    if (!switchedOn || !cache) return;
    // A refusal, such as a name already taken, logs the warning and leaves the remaining caches to
    // be registered.
    if (manager->RegisterInternalCache(name, functions) != CoreSdk::CacheCallStatus::Ok)
      CoreSdk::LoaderLog(loader.Logger(), Logging::LogSeverity::Warning, "{}", failed);
  };
  CacheFileHash* hash = loader.FileHashCache().get();
  CacheFileUrl* url = loader.UrlCache().get();
  CacheEngineCleanFiles* engine = loader.EngineCleanFilesCache().get();
  add(parameters.fileHashCache, hash, "Cache:FileHash", FileHashCacheFunctions(hash),
      "Cannot register hash cache callbacks to cache manager.");
  add(parameters.urlCache, url, "Cache:FileUrl", UrlCacheFunctions(url),
      "Cannot register url cache callbacks to cache manager.");
  add(parameters.engineCleanFilesCache, engine, "ENGINE:Clean", EngineCleanFilesCacheFunctions(engine),
      "Cannot register engine clean files cache callbacks to cache manager.");
  // The table lives inside the manager object, so the pointer stays valid after the shared_ptr is
  // moved into the result.
  auto* functions = manager->Functions();
  return {std::move(manager), functions};
}

CoreSdk::PublishedObject<StateManager, CoreSdk::StateManagerFunctions> CacheProvider::CreateStateManager(
    CoreSdk::CoreSdkLoader& loader) {
  auto manager = std::make_shared<StateManager>(loader.Logger());
  auto* functions = manager->Functions();
  return {std::move(manager), functions};
}

std::uint32_t CacheProvider::SaveToFile(CacheEngineCleanFiles& cache) {
  // The cache's save result is passed on as its underlying number.
  return static_cast<std::uint32_t>(cache.SaveToFile());
}

std::uint32_t CacheProvider::SaveToFile(CacheFileHash& cache) { return static_cast<std::uint32_t>(cache.SaveToFile()); }

std::uint32_t CacheProvider::SaveToFile(CacheFileUrl& cache) { return static_cast<std::uint32_t>(cache.SaveToFile()); }

void RegisterCacheProvider() {
  // A single provider instance is registered under the IEngineCacheProvider interface.
  Tarvex::DiObjects::Register<CoreSdk::IEngineCacheProvider>(std::make_shared<CacheProvider>());
}

}  // namespace Velqa::Caching
