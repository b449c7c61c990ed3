#pragma once
// How the engine loader gets its caches, the cache manager and the state manager:
// this provider, registered in DiObjects before the engine starts.

#include "engine/engine_cache_provider.h"

namespace Velqa::Caching {

class CacheProvider final : public CoreSdk::IEngineCacheProvider {
 public:
  std::shared_ptr<CacheEngineCleanFiles> CreateEngineCleanFilesCache(CoreSdk::CoreSdkLoader& loader) override;
  std::shared_ptr<CacheFileUrl> CreateUrlCache(CoreSdk::CoreSdkLoader& loader) override;
  std::shared_ptr<CacheFileHash> CreateFileHashCache(CoreSdk::CoreSdkLoader& loader) override;
  // Registers the loader's caches that exist and are switched on.
  CoreSdk::PublishedObject<CacheManager, CoreSdk::CacheManagerFunctions> CreateCacheManager(
      CoreSdk::CoreSdkLoader& loader) override;
  CoreSdk::PublishedObject<StateManager, CoreSdk::StateManagerFunctions> CreateStateManager(
      CoreSdk::CoreSdkLoader& loader) override;
  std::uint32_t SaveToFile(CacheEngineCleanFiles& cache) override;
  std::uint32_t SaveToFile(CacheFileHash& cache) override;
  std::uint32_t SaveToFile(CacheFileUrl& cache) override;
};

// Puts a CacheProvider into DiObjects.
void RegisterCacheProvider();

}  // namespace Velqa::Caching
