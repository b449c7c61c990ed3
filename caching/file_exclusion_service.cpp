/*
 * Serves the "fileexclusion" JSON methods over the shared exclusion store and keeps three things
 * in step with it: the app settings lists, the realtime protection module, and listeners of
 * configuration changes. Each list has its own service-side shared mutex; a change takes it
 * exclusively, updates the store and writes storage before releasing it, while the RTP sync and
 * the notification run afterwards. Path and process changes go to the store first and storage is
 * rewritten from the store. Hash changes edit the stored list first and then apply it, undoing the
 * edit when applying fails. Two static C callbacks let a module read or replace the path and
 * process lists.
 */
#include "caching/file_exclusion_service.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "caching/exclusion_initialization.h"
#include "caching/exclusion_path.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/json_text.h"
#include "caching/exclusion_requests.h"
#include "common/logging.h"
#include "platform/core/win_errors.h"
#include "service/realtime_protection_sdk.h"

namespace Velqa::Tarvex {
namespace {

using Caching::PathValidResult;
using ListType = Configuration::ExclusionListType;

const Logging::Logger g_log("Tarvex");
const std::string kName = "fileexclusion";
const std::string kHashesKey = "ExcludedHashes";
constexpr char kNotAvailable[] = "File exclusion feature not available";

const std::string& ListKey(ListType type) {
  static const std::string kPaths = "ExcludedPaths", kProcesses = "ExcludedProcesses";
  switch (type) {
    case ListType::Process: return kProcesses;
    case ListType::Path: return kPaths;
    // Hashes share the single settings key with the hash helpers below.
    case ListType::Hash: return kHashesKey;
  }
  throw std::runtime_error("Invalid exclusion list type");
}

std::vector<std::string> Texts(const std::vector<Caching::ExclusionEntry>& entries) {
  std::vector<std::string> texts;
  texts.reserve(entries.size());
  for (const auto& entry : entries) texts.push_back(entry.text);
  return texts;
}

std::vector<std::string> HashTexts(const Caching::HashSet& hashes) {
  std::vector<std::string> texts;
  texts.reserve(hashes.size());
  for (const auto& [hash, id] : hashes) texts.push_back(hash);
  return texts;
}

// Appends the text unless an element equals it; whether it appended.
bool AddToStoredList(const std::string& key, const std::string& text) {
  // This is a read, modify and write of the settings; the hash callers hold m_hashLock across it
  // so that two edits cannot overwrite each other.
  auto& storage = GetAppSettingsStorage();
  auto list = Caching::ReadStringListSetting(storage, key);
  // The comparison is exact text: "ABC" and "abc" count as different elements here even if they
  // normalise to the same hash.
  for (const auto& element : list)
    if (element == text) return false;
  list.push_back(text);
  storage.SetStringList(key, list);
  return true;
}

// Removes the first element equal to the text; whether it removed one.
bool RemoveFromStoredList(const std::string& key, const std::string& text) {
  auto& storage = GetAppSettingsStorage();
  auto list = Caching::ReadStringListSetting(storage, key);
  for (auto element = list.begin(); element != list.end(); ++element) {
    if (*element != text) continue;
    // Storage is written only when an element was actually removed, and only the first match goes.
    list.erase(element);
    storage.SetStringList(key, list);
    return true;
  }
  return false;
}

// Anything but an array is the empty list; an element that is not a text stays
// in as its JSON text, which no hash check accepts.
std::vector<std::string> HashesParameter(const Json::Value& parameters) {
  std::vector<std::string> hashes;
  const Json::Value& value = parameters.isObject() ? parameters["hashes"] : Json::Value::nullSingleton();
  if (!value.isArray()) return hashes;
  for (const auto& element : value) hashes.push_back(element.isString() ? element.asString() : JsonToString(element));
  return hashes;
}

Json::Value TextResult(const std::string& text) {
  Json::Value reply(Json::objectValue);
  reply["result"] = text;
  return reply;
}

}  // namespace

FileExclusionService::FileExclusionService(std::shared_ptr<Caching::FileExclusion> exclusion)
    : m_exclusion(std::move(exclusion)) {}

// The change callback is cleared so that anything it captured is released with the service.
FileExclusionService::~FileExclusionService() { SetOnConfigurationChanged(nullptr); }

const std::string& FileExclusionService::GetName() const { return kName; }

void FileExclusionService::SetEventCallback(Messaging::EventSink sink) {
  std::lock_guard lock(m_callbackMutex);
  m_eventSink = std::move(sink);
}

void FileExclusionService::SetOnConfigurationChanged(std::function<void()> callback) {
  // `previous` outlives the lock guard, so the old callback's captures are destroyed after the
  // mutex has been released.
  std::function<void()> previous;
  std::lock_guard lock(m_callbackMutex);
  previous = std::exchange(m_onConfigurationChanged, std::move(callback));
}

Json::Value FileExclusionService::HandleMessage(const std::string& method, const Json::Value& parameters,
                                                std::uint32_t clientPid, bool replayed) {
  using Service = FileExclusionService;
  using P = const Json::Value&;
  // The flag is true on exactly the methods that change a list; the remove methods use the comma
  // operator to answer with a null JSON value.
  static const RequestMethod<Service> kMethods[] = {
      {"GetExcludedPaths", false, [](Service& s, P) { return ListResult(s.GetExcludedPaths()); }},
      {"AddExcludedPath", true, [](Service& s, P p) { return TextResult(s.AddExcludedPath(StringParameter(p, "path"))); }},
      {"RemoveExcludedPath", true,
       [](Service& s, P p) { return s.RemoveExcludedPath(StringParameter(p, "path")), Json::Value(); }},
      {"GetExcludedProcesses", false, [](Service& s, P) { return ListResult(s.GetExcludedProcesses()); }},
      {"AddExcludedProcess", true,
       [](Service& s, P p) { return TextResult(s.AddExcludedProcess(StringParameter(p, "process"))); }},
      {"RemoveExcludedProcess", true,
       [](Service& s, P p) { return s.RemoveExcludedProcess(StringParameter(p, "process")), Json::Value(); }},
      {"GetExcludedHashes", false, [](Service& s, P) { return ListResult(s.GetExcludedHashes()); }},
      {"AddExcludedHash", true, [](Service& s, P p) { return TextResult(s.AddExcludedHash(StringParameter(p, "hash"))); }},
      {"RemoveExcludedHash", true,
       [](Service& s, P p) { return s.RemoveExcludedHash(StringParameter(p, "hash")), Json::Value(); }},
      {"SetExcludedHashes", true, [](Service& s, P p) { return ListResult(s.SetExcludedHashes(HashesParameter(p))); }},
  };
  return DispatchRequest(*this, kMethods, method, parameters, clientPid, replayed);
}

const std::shared_ptr<Caching::FileExclusion>& FileExclusionService::RequireExclusion() const {
  // An empty store means no loaded engine, and every public method reports ERROR_NOT_SUPPORTED
  // through FailRequest.
  if (!m_exclusion) {
    Logging::LogWarning(g_log, kNotAvailable);
    FailRequest(ERROR_NOT_SUPPORTED, kNotAvailable);
  }
  return m_exclusion;
}

std::shared_mutex& FileExclusionService::LockOf(ListType type) {
  switch (type) {
    case ListType::Process: return m_processLock;
    case ListType::Path: return m_pathLock;
    case ListType::Hash: return m_hashLock;
  }
  throw std::runtime_error("Invalid exclusion list type");
}

std::vector<std::string> FileExclusionService::ReadList(ListType type) const {
  // Any type other than Path reads the process tree, so callers pass only Path or Process and hold
  // that list's lock.
  auto texts = Texts(type == ListType::Path ? m_exclusion->GetPaths() : m_exclusion->GetProcesses());
  Caching::NormalizeTrailingSeparators(texts);
  return texts;
}

// Storage is written from the store's current contents rather than the request text, so the saved
// list matches what the store accepted.
void FileExclusionService::StoreList(ListType type) { GetAppSettingsStorage().SetStringList(ListKey(type), ReadList(type)); }

std::vector<std::string> FileExclusionService::GetExcludedPaths() {
  RequireExclusion();
  std::shared_lock lock(m_pathLock);
  return ReadList(ListType::Path);
}

std::vector<std::string> FileExclusionService::GetExcludedProcesses() {
  RequireExclusion();
  std::shared_lock lock(m_processLock);
  return ReadList(ListType::Process);
}

std::string FileExclusionService::AddExcludedPath(const std::string& path) {
  return ModifyExclusionList(ListType::Path, path, true);
}
void FileExclusionService::RemoveExcludedPath(const std::string& path) { ModifyExclusionList(ListType::Path, path, false); }
std::string FileExclusionService::AddExcludedProcess(const std::string& process) {
  return ModifyExclusionList(ListType::Process, process, true);
}
void FileExclusionService::RemoveExcludedProcess(const std::string& process) {
  ModifyExclusionList(ListType::Process, process, false);
}

std::string FileExclusionService::ModifyExclusionList(ListType type, const std::string& argument, bool add) {
  const auto& exclusion = RequireExclusion();
  const bool isPath = type == ListType::Path;
  // Paths and processes normalise differently; an entry the normaliser refuses never reaches the
  // store.
  const auto normalized = Caching::NormalizeExclusionPath(argument, isPath);
  if (!normalized) {
    Logging::LogWarning(g_log, "Invalid exclusion path rejected: {}", argument);
    FailRequest(ERROR_INVALID_DATA, "Invalid exclusion path: " + argument);
  }
  const std::string& key = ListKey(type);
  {
    // Modifying the store and writing storage under the same lock keeps two concurrent changes to
    // one list from saving in the wrong order.
    std::unique_lock lock(LockOf(type));
    const PathValidResult result = add ? (isPath ? exclusion->AddPath(*normalized) : exclusion->AddProcess(*normalized))
                                       : (isPath ? exclusion->RemovePath(*normalized) : exclusion->RemoveProcess(*normalized));
    if (result != PathValidResult::Success) {
      Logging::LogWarning(g_log, "Failed to modify {}: {} (result: {})", key, argument,
                          Caching::PathValidResultName(result));
      FailRequest(ERROR_INVALID_DATA, fmt::format("Failed to modify {}: {}", key, argument));
    }
    StoreList(type);
    Logging::Log(g_log, Logging::LogSeverity::Information, "Modified '{}' list. Path: {}", key, argument);
  }
  // A failed RTP sync is only logged: the store and storage already hold the change and the
  // request still succeeds.
  if (const auto status = SyncExclusionListWithRtp(type))
    Logging::LogWarning(g_log, "Failed to sync {} list with RTP. Error: {}", key, status);
  NotifyConfigurationChanged(true);
  // The normalised text is returned, so the caller learns the form that was actually stored.
  return *normalized;
}

std::vector<std::string> FileExclusionService::GetExcludedHashes() {
  const auto& exclusion = RequireExclusion();
  std::shared_lock lock(m_hashLock);
  // The order of the result follows the unordered map, not insertion order.
  return HashTexts(exclusion->GetHashes());
}

bool FileExclusionService::ApplyStoredHashes() {
  auto& storage = GetAppSettingsStorage();
  // The whole stored list is applied all or nothing, so one bad stored entry rejects the change in
  // progress.
  if (!m_exclusion->SetHashList(Caching::ReadStringListSetting(storage, kHashesKey))) {
    Logging::LogWarning(g_log, "Failed to update hash exclusions - at least one hash was invalid");
    return false;
  }
  const auto hashes = HashTexts(m_exclusion->GetHashes());
  // Writing the set back replaces the stored texts with their normalised, de-duplicated forms.
  storage.SetStringList(kHashesKey, hashes);
  Logging::Log(g_log, Logging::LogSeverity::Information, "Successfully applied {} hash exclusions", hashes.size());
  return true;
}

void FileExclusionService::SyncHashes() {
  if (const auto status = SyncExclusionListWithRtp(ListType::Hash))
    Logging::LogWarning(g_log, "Failed to sync hash exclusion list with RTP. Error: {}", status);
  // Hash changes raise the event but do not run the configuration-changed callback.
  NotifyConfigurationChanged(false);
}

std::string FileExclusionService::AddExcludedHash(const std::string& hash) {
  const auto& exclusion = RequireExclusion();
  std::string normalized;
  // Validation happens before storage is touched, so a rejected hash leaves the settings
  // unchanged.
  if (const auto valid = exclusion->ValidateHash(hash, normalized); valid != Caching::HashValidResult::Success)
    FailRequest(ERROR_INVALID_PARAMETER, "Invalid hash format or empty hash rejected. Reason: " +
                                      Caching::GetHashValidResultName(valid));
  {
    std::unique_lock lock(m_hashLock);
    // The duplicate test compares raw text, while the later apply compares normalised hashes.
    if (!AddToStoredList(kHashesKey, hash)) {
      Logging::Log(g_log, Logging::LogSeverity::Information,
                   "Hash {} is already in the AppSettings exclusion list or addition failed, no changes applied.", hash);
      // An already stored text still answers with its normalised form, as a fresh addition would.
      return normalized;
    }
    if (!ApplyStoredHashes()) {
      // The raw text just appended is removed again so that storage matches the unchanged store.
      if (!RemoveFromStoredList(kHashesKey, hash))
        Logging::LogWarning(g_log, "Failed to remove exclusion as cleanup step after a prior addition from {}. Item: {}",
                            kHashesKey, hash);
      FailRequest(ERROR_INVALID_DATA, "Failed to apply hash exclusion addition");
    }
  }
  SyncHashes();
  return normalized;
}

void FileExclusionService::RemoveExcludedHash(const std::string& hash) {
  RequireExclusion();
  {
    std::unique_lock lock(m_hashLock);
    // Removal must match the stored text exactly; after an apply, that text is the normalised
    // form.
    if (!RemoveFromStoredList(kHashesKey, hash)) {
      Logging::Log(g_log, Logging::LogSeverity::Information,
                   "Hash {} is not in the AppSettings exclusion list or removal failed, no changes applied.", hash);
      return;
    }
    if (!ApplyStoredHashes()) {
      // Re-adding the removed text restores storage, since the store was not changed.
      if (!AddToStoredList(kHashesKey, hash))
        Logging::LogWarning(g_log, "Failed adding exclusion as cleanup step after a prior removal to {}. Item: {}",
                            kHashesKey, hash);
      FailRequest(ERROR_INVALID_PARAMETER, "Failed to apply hash exclusion removal");
    }
  }
  SyncHashes();
}

std::vector<std::string> FileExclusionService::SetExcludedHashes(const std::vector<std::string>& hashes) {
  const auto& exclusion = RequireExclusion();
  std::vector<std::string> stored;
  {
    std::unique_lock lock(m_hashLock);
    auto& storage = GetAppSettingsStorage();
    // The previous stored list is kept so that the store can be rolled back if persisting fails.
    const auto previous = Caching::ReadStringListSetting(storage, kHashesKey);
    // SetHashList leaves the store unchanged on failure, so nothing needs undoing before storage
    // is written.
    if (!exclusion->SetHashList(hashes))
      FailRequest(ERROR_INVALID_PARAMETER, "Failed to set hash exclusions - at least one hash was invalid");
    stored = HashTexts(exclusion->GetHashes());
    try {
      storage.SetStringList(kHashesKey, stored);
    } catch (const std::exception& e) {
      Logging::LogWarning(g_log, "Failed to persist hash exclusions: {}", e.what());
      // The previous list is put back into the store before rethrowing, so the store and storage
      // agree again.
      if (!exclusion->SetHashList(previous))
        Logging::LogWarning(g_log, "Failed reverting to the previous hash exclusions as cleanup step");
      throw;
    }
  }
  SyncHashes();
  // The result is the normalised, de-duplicated set as it now stands, not the input list.
  return stored;
}

std::uint32_t FileExclusionService::SyncExclusionListWithRtp(ListType type) {
  const auto module = DiObjects::Get<IRealtimeProtectionSDK>();
  // With no RTP module the sync counts as successful and returns 0.
  if (!module) {
    Logging::Log(g_log, Logging::LogSeverity::Information,
                 "Skip triggering sync with rtp path exclusion cache. No rtp available");
    return 0;
  }
  ExclusionListsChanged changed;
  (type == ListType::Path ? changed.paths : type == ListType::Hash ? changed.hashes : changed.processes) = 1;
  return module->SyncExclusionLists(changed);
}

void FileExclusionService::NotifyConfigurationChanged(bool runCallback) {
  Messaging::EventSink sink;
  std::function<void()> callback;
  {
    std::lock_guard lock(m_callbackMutex);
    // The sink and the callback are copied under the mutex and called after it is released, so
    // they never run while it is held.
    sink = m_eventSink;
    if (runCallback) callback = m_onConfigurationChanged;
  }
  if (sink)
    sink(kName, "ConfigurationChanged", Json::Value());
  else
    Logging::LogDebug(g_log, "No event sink: {} does not announce ConfigurationChanged", kName);
  if (callback) callback();
}

bool FileExclusionService::ApplyList(ListType type, const std::vector<std::string>& list) {
  const bool isPath = type == ListType::Path;
  const char* kind = isPath ? "path" : "process";
  std::vector<std::string> valid;
  for (const auto& entry : list) {
    // Invalid stored entries are skipped with a warning instead of failing the whole list, so one
    // bad text does not discard the rest.
    if (auto normalized = Caching::NormalizeExclusionPath(entry, isPath))
      valid.push_back(std::move(*normalized));
    else
      Logging::LogWarning(g_log, "Skipping invalid stored {} exclusion: {}", kind, entry);
  }
  // The tree's whole contents are replaced with the valid entries; an empty `valid` clears the
  // list.
  const auto result = isPath ? m_exclusion->SetPaths(valid) : m_exclusion->SetProcesses(valid);
  if (result != PathValidResult::Success) {
    Logging::LogWarning(g_log, "Failed to update {} exclusions - result: {}", kind, Caching::PathValidResultName(result));
    return false;
  }
  Logging::Log(g_log, Logging::LogSeverity::Information, "Successfully applied {} {} exclusions", valid.size(), kind);
  return true;
}

void FileExclusionService::ReplaceListFromModule(ListType type, const std::vector<std::string>& list) {
  if (!m_exclusion) return;
  // Module replacement covers only paths and processes; hashes go through the JSON methods.
  if (type == ListType::Hash) {
    Logging::LogWarning(g_log, "SetExclusionListCallback: unsupported exclusion list type");
    return;
  }
  {
    std::unique_lock lock(LockOf(type));
    // Storage is rewritten only after the store accepted the list, so a failed replace leaves both
    // as they were.
    if (!ApplyList(type, list)) return;
    StoreList(type);
  }
  if (const auto status = SyncExclusionListWithRtp(type))
    Logging::LogWarning(g_log, "Failed to sync exclusion list via callback with RTP. Error: {}", status);
  NotifyConfigurationChanged(true);
}

char** FileExclusionService::GetExclusionListCallback(void* context, std::int32_t type, std::uint64_t* count,
                                                      Caching::ReleaseCStringArrayFunction* release) noexcept {
  // The outputs are filled in before any work, so the caller gets a count and a release function
  // even when the call fails.
  if (count) *count = 0;
  if (release) *release = &Caching::ReleaseCStringArray;
  try {
    std::vector<std::string> list;
    const auto listType = static_cast<ListType>(type);
    // An unsupported type, a null context or a missing store still yields an allocated empty
    // array, not nullptr.
    if (listType != ListType::Path && listType != ListType::Process) {
      Logging::LogWarning(g_log, "GetExclusionListCallback: unsupported exclusion list type");
    } else if (auto* service = static_cast<FileExclusionService*>(context); service && service->m_exclusion) {
      std::shared_lock lock(service->LockOf(listType));
      list = service->ReadList(listType);
    }
    const auto array = Caching::MakeCStringArray(std::move(list));
    if (count) *count = array.count;
    return array.strings;
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "GetExclusionListCallback failed: {}", e.what());
  } catch (...) {
    Logging::LogError(g_log, "GetExclusionListCallback failed");
  }
  // Only a thrown exception leads here, with the count left at 0.
  return nullptr;
}

void FileExclusionService::SetExclusionListCallback(void* context, std::int32_t type, const char* const* texts,
                                                    std::uint64_t count) noexcept {
  try {
    // A null array is accepted only when the count is 0, which gives an empty list.
    if (!texts && count > 0) throw std::runtime_error("Invalid exclusion list data received");
    // The raw number is range-checked before the cast; a type of 2 (Hash) passes here and is
    // refused later by ReplaceListFromModule.
    if (type < 0 || type > 2) throw std::runtime_error("Invalid exclusion list type");
    std::vector<std::string> list;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!texts[i]) throw std::runtime_error("Invalid exclusion list data received");
      list.emplace_back(texts[i]);
    }
    // Trailing separators are normalised here before ApplyList normalises each entry.
    Caching::NormalizeTrailingSeparators(list);
    // Without a service context the parsed list is dropped silently.
    if (!context) return;
    static_cast<FileExclusionService*>(context)->ReplaceListFromModule(static_cast<ListType>(type), list);
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "SetExclusionListCallback failed: {}", e.what());
  } catch (...) {
    Logging::LogError(g_log, "SetExclusionListCallback failed");
  }
}

}  // namespace Velqa::Tarvex
