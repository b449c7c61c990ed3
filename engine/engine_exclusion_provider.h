#pragma once
// How the loader gets the exclusion object of the exclusion subsystem, which
// builds on this one: through a provider that subsystem registers in DiObjects
// before the engine starts. Without it the loader works on without exclusions.

#include <memory>

#include "engine/engine_cache_provider.h"

namespace Velqa::Caching {
class FileExclusion;
}

namespace Velqa::CoreSdk {

class IEngineExclusionProvider {
 public:
  virtual ~IEngineExclusionProvider() = default;

  // Called late in the loader's construction.
  virtual PublishedObject<Caching::FileExclusion, FileExclusionCallbacks> CreateFileExclusion(CoreSdkLoader& loader) = 0;
  // Fills the loader's exclusion object from the stored lists; logs its own failures.
  virtual void InitializeExclusions(CoreSdkLoader& loader) = 0;
};

}  // namespace Velqa::CoreSdk
