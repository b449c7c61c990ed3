#pragma once
// The "fileexclusion" service: the one writer of the exclusion lists at run
// time. It validates and normalises what clients send, changes the exclusion
// store, keeps the lists in "AppSettings.json", asks the real-time module to
// read them again and announces each change.

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "caching/c_string_array.h"
#include "caching/file_exclusion.h"
#include "service/host_services.h"

namespace Velqa::Tarvex {

class FileExclusionService final : public IFileExclusionService {
 public:
  using ExclusionListType = Configuration::ExclusionListType;

  // The store may be empty: then every method fails with 50.
  explicit FileExclusionService(std::shared_ptr<Caching::FileExclusion> exclusion);
  ~FileExclusionService() override;

  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                            bool replayed) override;
  const std::string& GetName() const override;
  void SetEventCallback(Messaging::EventSink sink) override;
  void SetOnConfigurationChanged(std::function<void()> callback) override;

  // The typed operations; other services call them directly, without a permission check.
  std::vector<std::string> GetExcludedPaths();
  std::string AddExcludedPath(const std::string& path);
  void RemoveExcludedPath(const std::string& path);
  std::vector<std::string> GetExcludedProcesses();
  std::string AddExcludedProcess(const std::string& process);
  void RemoveExcludedProcess(const std::string& process);
  std::vector<std::string> GetExcludedHashes();
  std::string AddExcludedHash(const std::string& hash);
  void RemoveExcludedHash(const std::string& hash);
  std::vector<std::string> SetExcludedHashes(const std::vector<std::string>& hashes);

  // The real-time module's callbacks, with this service as context. The get
  // callback hands out a block the module releases once with `release`.
  static char** GetExclusionListCallback(void* context, std::int32_t type, std::uint64_t* count,
                                         Caching::ReleaseCStringArrayFunction* release) noexcept;
  static void SetExclusionListCallback(void* context, std::int32_t type, const char* const* texts,
                                       std::uint64_t count) noexcept;

 private:
  const std::shared_ptr<Caching::FileExclusion>& RequireExclusion() const;
  std::shared_mutex& LockOf(ExclusionListType type);
  // The store's list with trailing separators normalised.
  std::vector<std::string> ReadList(ExclusionListType type) const;
  void StoreList(ExclusionListType type);
  std::string ModifyExclusionList(ExclusionListType type, const std::string& argument, bool add);
  bool ApplyStoredHashes();
  bool ApplyList(ExclusionListType type, const std::vector<std::string>& list);
  void ReplaceListFromModule(ExclusionListType type, const std::vector<std::string>& list);
  std::uint32_t SyncExclusionListWithRtp(ExclusionListType type);
  void SyncHashes();
  // Emits "ConfigurationChanged"; path and process changes also run the callback.
  void NotifyConfigurationChanged(bool runCallback);

  const std::shared_ptr<Caching::FileExclusion> m_exclusion;
  std::mutex m_callbackMutex;
  Messaging::EventSink m_eventSink;
  std::function<void()> m_onConfigurationChanged;
  std::shared_mutex m_pathLock;
  std::shared_mutex m_processLock;
  std::shared_mutex m_hashLock;
};

}  // namespace Velqa::Tarvex
