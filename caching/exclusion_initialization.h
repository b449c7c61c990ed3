#pragma once
// Filling the exclusion store from the lists kept in "AppSettings.json" when the
// engine loader starts, and the provider through which the loader makes the store.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "caching/file_exclusion.h"
#include "engine/engine_exclusion_provider.h"

namespace Velqa {
class JsonStorage;
}

namespace Velqa::Caching {

// The JSON array under the key; empty when it is missing or not an array of texts.
std::vector<std::string> ReadStringListSetting(JsonStorage& storage, const std::string& key);

// Adds every stored entry with `add`, then stores what `read` gives back (after
// `normalize`, when given) under the key, so refused entries and repeats leave
// the store. Logs its own failures; nothing is thrown.
void InitializeExclusions(const std::shared_ptr<FileExclusion>& exclusion, const std::string& key,
                          const std::string& kind, const std::function<bool(const std::string&)>& add,
                          const std::function<std::vector<std::string>()>& read,
                          const std::function<void(std::vector<std::string>&)>& normalize);

// The hash, path and process lists, in this order.
void InitializeAllExclusions(const std::shared_ptr<FileExclusion>& exclusion);

class FileExclusionProvider final : public CoreSdk::IEngineExclusionProvider {
 public:
  CoreSdk::PublishedObject<FileExclusion, CoreSdk::FileExclusionCallbacks> CreateFileExclusion(
      CoreSdk::CoreSdkLoader& loader) override;
  void InitializeExclusions(CoreSdk::CoreSdkLoader& loader) override;
};

}  // namespace Velqa::Caching
