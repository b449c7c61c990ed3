#pragma once
// How the loader gets the verdict caches, the cache manager and the state
// manager of the cache subsystem, which builds on this one: through a provider
// that subsystem registers in DiObjects before the engine starts. Without it
// (or when a call answers empty or throws) the loader works on without that
// object, as the engine allows.

#include <cstdint>
#include <memory>

#include "engine/abi/engine_abi.h"

namespace Velqa::Caching {
class CacheEngineCleanFiles;
class CacheFileHash;
class CacheFileUrl;
class CacheManager;
class StateManager;
}  // namespace Velqa::Caching

namespace Velqa::CoreSdk {

class CoreSdkLoader;

// An object with the function table the loader publishes for the engine.
template <typename Object, typename Functions>
struct PublishedObject {
  std::shared_ptr<Object> object;
  Functions* functions = nullptr;
};

class IEngineCacheProvider {
 public:
  virtual ~IEngineCacheProvider() = default;

  // Called during the loader's construction: its folders, logger and random id are set.
  virtual std::shared_ptr<Caching::CacheEngineCleanFiles> CreateEngineCleanFilesCache(CoreSdkLoader& loader) = 0;
  virtual std::shared_ptr<Caching::CacheFileUrl> CreateUrlCache(CoreSdkLoader& loader) = 0;
  virtual std::shared_ptr<Caching::CacheFileHash> CreateFileHashCache(CoreSdkLoader& loader) = 0;
  // After the caches; the manager registers the loader's caches itself.
  virtual PublishedObject<Caching::CacheManager, CacheManagerFunctions> CreateCacheManager(CoreSdkLoader& loader) = 0;
  virtual PublishedObject<Caching::StateManager, StateManagerFunctions> CreateStateManager(CoreSdkLoader& loader) = 0;
  // Writes the cache's file: 0 saved, else the cache's failure result (1).
  virtual std::uint32_t SaveToFile(Caching::CacheEngineCleanFiles& cache) = 0;
  virtual std::uint32_t SaveToFile(Caching::CacheFileHash& cache) = 0;
  virtual std::uint32_t SaveToFile(Caching::CacheFileUrl& cache) = 0;
};

}  // namespace Velqa::CoreSdk
