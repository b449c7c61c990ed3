/*
 * Reads the hash, path and process exclusion lists from the app settings storage, adds each entry
 * to the FileExclusion store, then writes back what the store holds. InitializeAllExclusions runs
 * InitializeExclusions once per list, each with its own add, read and normalize callbacks. Paths
 * and processes pass through NormalizeExclusionPath before the store sees them, while hashes go in
 * as stored. FileExclusionProvider creates the store for the loader and starts this fill.
 */
#include "caching/exclusion_initialization.h"

#include <exception>

#include "caching/exclusion_path.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "engine/core_sdk_loader.h"

namespace Velqa::Caching {
namespace {

const Logging::Logger g_log("Tarvex");

// Keeps the entry texts in the order the store gave them and drops the ids.
std::vector<std::string> Texts(const std::vector<ExclusionEntry>& entries) {
  std::vector<std::string> texts;
  texts.reserve(entries.size());
  for (const auto& entry : entries) texts.push_back(entry.text);
  return texts;
}

}  // namespace

std::vector<std::string> ReadStringListSetting(JsonStorage& storage, const std::string& key) {
  const Json::Value value = storage.Get(key, Json::Value());
  std::vector<std::string> list;
  if (!value.isArray()) return list;
  for (const auto& element : value) {
    // One non-text element empties the whole result, so ["a", 1] reads as no list at all.
    if (!element.isString()) return {};
    list.push_back(element.asString());
  }
  return list;
}

void InitializeExclusions(const std::shared_ptr<FileExclusion>& exclusion, const std::string& key,
                          const std::string& kind, const std::function<bool(const std::string&)>& add,
                          const std::function<std::vector<std::string>()>& read,
                          const std::function<void(std::vector<std::string>&)>& normalize) {
  try {
    auto& storage = GetAppSettingsStorage();
    auto stored = ReadStringListSetting(storage, key);
    if (normalize) normalize(stored);
    Logging::Log(g_log, Logging::LogSeverity::Information, "Initializing {} {} exclusions", stored.size(), kind);
    // An empty list returns before the store is checked, so a missing store is only reported when
    // entries exist, and nothing is written back.
    if (stored.empty()) {
      Logging::Log(g_log, Logging::LogSeverity::Information, "No {} exclusions configured", kind);
      return;
    }
    if (!exclusion) {
      Logging::LogWarning(g_log, "{} exclusion manager not available - feature may be disabled", kind);
      return;
    }
    bool allAdded = true;
    // add is called before && so every entry is tried even after a failure; allAdded only records
    // that one failed.
    for (const auto& entry : stored) allAdded = add(entry) && allAdded;
    auto current = read();
    if (normalize) normalize(current);
    // This is written back even when some adds failed, so the setting then holds only what the
    // store accepted, in the form read returns.
    storage.SetStringList(key, current);
    if (allAdded)
      Logging::Log(g_log, Logging::LogSeverity::Information, "Successfully initialized {} {} exclusions",
                   current.size(), kind);
    else
      Logging::LogWarning(g_log, "Failed to initialize all {} exclusions - at least one {} was invalid.", kind, kind);
  } catch (const std::exception& e) {
    // Any std::exception ends this list where it was thrown; the other lists still run, since each
    // has its own call and try.
    Logging::LogWarning(g_log, "Failed to initialize {} exclusions during service start: {}", kind, e.what());
  }
}

void InitializeAllExclusions(const std::shared_ptr<FileExclusion>& exclusion) {
  // The lambda selects the vector overload, which std::function cannot take by its overloaded
  // name.
  const auto normalize = [](std::vector<std::string>& list) { NormalizeTrailingSeparators(list); };
  // A stored entry passes the same normalisation as a client's.
  const auto adder = [&exclusion](bool wildcards, PathValidResult (FileExclusion::*add)(std::string_view)) {
    // Paths are normalised with wildcards allowed and processes without. A text
    // NormalizeExclusionPath refuses counts as a failed add and never reaches the store.
    return [&exclusion, wildcards, add](const std::string& entry) {
      const auto normalized = NormalizeExclusionPath(entry, wildcards);
      return normalized && ((*exclusion).*add)(*normalized) == PathValidResult::Success;
    };
  };
  // Hashes are added as stored, with no separator normalisation, and read back without their ids.
  InitializeExclusions(
      exclusion, "ExcludedHashes", "hash", [&exclusion](const std::string& hash) { return exclusion->AddHash(hash); },
      [&exclusion] {
        std::vector<std::string> hashes;
        for (const auto& [hash, id] : exclusion->GetHashes()) hashes.push_back(hash);
        return hashes;
      },
      nullptr);
  InitializeExclusions(exclusion, "ExcludedPaths", "path", adder(true, &FileExclusion::AddPath),
                       [&exclusion] { return Texts(exclusion->GetPaths()); }, normalize);
  InitializeExclusions(exclusion, "ExcludedProcesses", "process", adder(false, &FileExclusion::AddProcess),
                       [&exclusion] { return Texts(exclusion->GetProcesses()); }, normalize);
}

CoreSdk::PublishedObject<FileExclusion, CoreSdk::FileExclusionCallbacks> FileExclusionProvider::CreateFileExclusion(
    CoreSdk::CoreSdkLoader& loader) {
  auto exclusion = std::make_shared<FileExclusion>(loader.Logger());
  // The engine core keeps the table's address for as long as the loader holds the object.
  auto* callbacks = exclusion->GetCallbacks();
  return {std::move(exclusion), callbacks};
}

void FileExclusionProvider::InitializeExclusions(CoreSdk::CoreSdkLoader& loader) {
  InitializeAllExclusions(loader.Exclusions());
}

}  // namespace Velqa::Caching
