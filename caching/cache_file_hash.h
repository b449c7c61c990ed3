#pragma once
// The file-hash cache: a file's SHA-256 text and a number, keyed by the file's
// identity; at most 10000 entries; file "cache_file_hash.dat".

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "caching/file_cache_key.h"
#include "caching/persistent_cache.h"

namespace Velqa::Caching {

struct CacheFileHashRequestData {
  std::string hash;  // 64 lower-case hexadecimal digits, or empty
  std::uint64_t number = 0;
};

class CacheFileHash final : public PersistentCache<CacheFileHash, CacheFileHashRequestData> {
 public:
  static constexpr std::size_t kCapacity = 10000;

  // Starts the file's load and returns at once; an empty random id raises.
  CacheFileHash(const std::wstring& folder, const std::string& randomId,
                std::shared_ptr<CoreSdk::CoreLoggerWrapper> logger, bool persist);
  virtual ~CacheFileHash();

  // Waits for the load; answers whether the cache had changed before.
  virtual bool Clear();
  virtual CacheFileHashResult GetEntry(std::string_view path, const GUID& volumeGuid, const FileId128& fileId,
                                       std::uint64_t number, CacheFileHashRequestData& item);
  // A non-empty hash is stored normalised and refused when it is no SHA-256 text.
  virtual CacheFileHashResult AddEntry(std::string_view path, const GUID& volumeGuid, const FileId128& fileId,
                                       std::uint64_t number, CacheFileHashRequestData data);
  virtual CacheFileHashResult DeleteEntry(std::string_view path, const GUID& volumeGuid, const FileId128& fileId,
                                          std::uint64_t number);
  virtual const std::shared_ptr<CoreSdk::CoreLoggerWrapper>& GetLogger() const;

 private:
  friend class PersistentCache<CacheFileHash, CacheFileHashRequestData>;
  static void WriteItem(Serialization::TextOutputArchive& archive, std::uint64_t key,
                        const CacheFileHashRequestData& value);
  std::uint64_t ReadItem(Serialization::TextInputArchive& archive, CacheFileHashRequestData& value);
  void OnStoreCleared() {}
};

}  // namespace Velqa::Caching
