/*
 * Keeps a hash and a number per file in a persistent cache under a 64-bit key built from path,
 * volume GUID, file id and number. Get runs inside Guarded. Add and delete also run inside Change.
 * Each refuses an invalid file identity or a zero key. A non-empty hash is normalized before it is
 * stored, and a hash that normalizes to empty is rejected. WriteItem and ReadItem keep one
 * three-field record layout.
 */
#include "caching/cache_file_hash.h"

#include "caching/hash_normalization.h"

namespace Velqa::Caching {
namespace {

using Logging::LogSeverity;

// Name, file name, identifier text and capacity, then the log messages used by member name. The
// "{}" in each is filled with the error or count text.
const CacheKind kFileHashCache{
    "FileHash",
    L"cache_file_hash.dat",
    "c47d92e0-3b5a-4f18-a6e2-91d0f58b7c34",
    CacheFileHash::kCapacity,
    "File hash cache is loading. No item can be added",
    "File hash cache is blocked. No item can be added",
    "File hash cache is blocked. No item can be added",
    "Can't add file hash cache entry: {}",
    "File hash cache is loading. No item can be deleted",
    "File hash cache is blocked. No item can be deleted",
    "No item can be deleted. File hash cache is blocked now, but wasn't when entered the function",
    "Can't remove file hash cache entry: {}",
    "File hash cache is loading. No item can be gotten",
    "Can't get file hash cache entry: {}",
    "File hash cache: saved to file {}",
    "Can't save file hash cache: {}",
    "File hash cache: items loaded {}, max cache size {}",
    "Can't load file hash cache: {}",
};

}  // namespace

CacheFileHash::CacheFileHash(const std::wstring& folder, const std::string& randomId,
                             std::shared_ptr<CoreSdk::CoreLoggerWrapper> logger, bool persist)
    : PersistentCache(kFileHashCache, folder, randomId, std::move(logger), persist) {
  // The load starts once the base is fully built.
  StartLoad();
}

CacheFileHash::~CacheFileHash() { Shutdown(); }

const std::shared_ptr<CoreSdk::CoreLoggerWrapper>& CacheFileHash::GetLogger() const { return Logger(); }

// Clearing goes through the base's ClearStore.
bool CacheFileHash::Clear() { return ClearStore(); }

CacheFileHashResult CacheFileHash::GetEntry(std::string_view path, const GUID& volumeGuid, const FileId128& fileId,
                                            std::uint64_t number, CacheFileHashRequestData& item) {
  // Answers InternalError for a refused identity or a zero key, and Loading while the load runs.
  // Otherwise the lookup result is mapped through FromGet.
  return Guarded(kFileHashCache.getFailed, [&] {
    if (RefuseFileIdentity(volumeGuid, fileId, "Invalid value provided to get item from file hash cache"))
      return CacheResult::InternalError;
    if (RefuseLoading()) return CacheResult::Loading;
    const std::uint64_t key = FileKey(path, volumeGuid, fileId, number);
    if (key == 0) return CacheResult::InternalError;
    // The copy is made inside the callback, so `item` never refers to storage.
    return FromGet(Storage().Get(key, [&](const CacheFileHashRequestData& stored) { item = stored; }));
  });
}

CacheFileHashResult CacheFileHash::AddEntry(std::string_view path, const GUID& volumeGuid, const FileId128& fileId,
                                            std::uint64_t number, CacheFileHashRequestData data) {
  return Guarded(kFileHashCache.addFailed, [&] {
    if (RefuseFileIdentity(volumeGuid, fileId, "Invalid value provided to add item to file hash cache"))
      return CacheResult::InternalError;
    return Change(kFileHashCache.loadingAdd, kFileHashCache.blockedAdd, kFileHashCache.blockedNowAdd, [&] {
      // An empty hash skips normalization and is stored empty.
      if (!data.hash.empty()) {
        data.hash = NormalizeHash(data.hash);
        // Normalization returning empty marks a malformed hash. It is refused before any key is
        // computed or storage is touched.
        if (data.hash.empty()) {
          Log(LogSeverity::Debug, "Invalid SHA-256 hash format provided to file hash cache AddEntry");
          return CacheResult::InternalError;
        }
      }
      const std::uint64_t key = FileKey(path, volumeGuid, fileId, number);
      if (key == 0) return CacheResult::InternalError;
      // The merge overwrites an existing entry whole, so a re-added file replaces both its hash
      // and its number.
      const auto result = Storage().Insert(key, std::move(data), true,
                                           [](CacheFileHashRequestData& stored, CacheFileHashRequestData&& next) {
                                             stored = std::move(next);
                                             return true;
                                           });
      // Any storage result other than Added or Updated becomes an exception, handled by Guarded
      // with addFailed.
      if (result != CacheStoreResult::Added && result != CacheStoreResult::Updated)
        throw std::runtime_error("Item was neither updated nor added to cache storage");
      MarkChanged();
      return CacheResult::Success;
    });
  });
}

CacheFileHashResult CacheFileHash::DeleteEntry(std::string_view path, const GUID& volumeGuid, const FileId128& fileId,
                                               std::uint64_t number) {
  return Guarded(kFileHashCache.removeFailed, [&] {
    if (RefuseFileIdentity(volumeGuid, fileId, "Invalid value provided to remove item from file hash cache"))
      return CacheResult::InternalError;
    return Change(kFileHashCache.loadingRemove, kFileHashCache.blockedRemove, kFileHashCache.blockedNowRemove, [&] {
      const std::uint64_t key = FileKey(path, volumeGuid, fileId, number);
      if (key == 0) return CacheResult::InternalError;
      // The removal result is ignored, so deleting an absent entry still answers Success, unlike
      // the engine clean-files cache, which answers NotFound.
      Storage().Remove(key);
      MarkChanged();
      return CacheResult::Success;
    });
  });
}

// Record layout: key, number, hash. ReadItem reads the same three fields in the same order.
void CacheFileHash::WriteItem(Serialization::TextOutputArchive& archive, std::uint64_t key,
                              const CacheFileHashRequestData& value) {
  archive.WriteNumber(key);
  archive.WriteNumber(value.number);
  archive.WriteString(value.hash);
}

// Returns the key and fills `value`. Both fields are overwritten, so a reused `value` keeps
// nothing from before.
std::uint64_t CacheFileHash::ReadItem(Serialization::TextInputArchive& archive, CacheFileHashRequestData& value) {
  const auto key = archive.ReadNumber<std::uint64_t>();
  value.number = archive.ReadNumber<std::uint64_t>();
  value.hash = archive.ReadString();
  return key;
}

}  // namespace Velqa::Caching
