#pragma once
// The engine clean-files cache: the engine's record about a file it found clean,
// keyed by the file's identity; at most 100000 entries; file
// "cache_engine_clean_files.dat". Flag texts are kept once each in a string pool.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "caching/file_cache_key.h"
#include "caching/persistent_cache.h"
#include "caching/string_pool.h"
#include "engine/cache_engine_clean_files_data.h"

namespace Velqa::Caching {

class CacheEngineCleanFiles final : public PersistentCache<CacheEngineCleanFiles, CacheEngineCleanFilesData> {
 public:
  static constexpr std::size_t kCapacity = 100000;

  // Starts the file's load and returns at once; an empty random id raises.
  CacheEngineCleanFiles(const std::wstring& folder, const std::string& randomId,
                        std::shared_ptr<CoreSdk::CoreLoggerWrapper> logger, bool persist);
  virtual ~CacheEngineCleanFiles();

  // Waits for the load; answers whether the cache had changed before.
  virtual bool Clear();
  virtual const std::shared_ptr<CoreSdk::CoreLoggerWrapper>& GetLogger() const;
  // The item's text flags view copies appended to `texts`: a concurrent replacement
  // of the entry cannot take them away.
  virtual CacheEngineCleanFilesResult GetEntry(std::string_view path, const GUID& volumeGuid, const FileId128& fileId,
                                               std::uint64_t number, CacheEngineCleanFilesData& item,
                                               std::deque<std::string>& texts);
  virtual CacheEngineCleanFilesResult AddEntry(std::string_view path, const GUID& volumeGuid, const FileId128& fileId,
                                               std::uint64_t number, CacheEngineCleanFilesData data);
  virtual CacheEngineCleanFilesResult DeleteEntry(std::string_view path, const GUID& volumeGuid,
                                                  const FileId128& fileId, std::uint64_t number);

  StringPool& Pool() { return m_stringPool; }

 private:
  friend class PersistentCache<CacheEngineCleanFiles, CacheEngineCleanFilesData>;
  static void WriteItem(Serialization::TextOutputArchive& archive, std::uint64_t key,
                        const CacheEngineCleanFilesData& value);
  std::uint64_t ReadItem(Serialization::TextInputArchive& archive, CacheEngineCleanFilesData& value);
  void OnStoreCleared() { m_stringPool.ClearGuardedMap(); }

  StringPool m_stringPool;
};

}  // namespace Velqa::Caching
