#pragma once
// The URL cache: one text per URL, keyed by a 64-character key text that the
// caller computes; at most 100 entries; file "cache_file_url.dat".

#include <memory>
#include <string>
#include <string_view>

#include "caching/persistent_cache.h"

namespace Velqa::Caching {

class CacheFileUrl final : public PersistentCache<CacheFileUrl, std::string> {
 public:
  static constexpr std::size_t kCapacity = 100;
  static constexpr std::size_t kHashTextLength = 64;

  // Starts the file's load and returns at once; an empty random id raises.
  CacheFileUrl(const std::wstring& folder, const std::string& randomId,
               std::shared_ptr<CoreSdk::CoreLoggerWrapper> logger, bool persist);
  virtual ~CacheFileUrl();

  virtual const std::shared_ptr<CoreSdk::CoreLoggerWrapper>& GetLogger() const;
  // Waits for the load; answers whether the cache had changed before.
  virtual bool Clear();
  virtual CacheFileUrlResult GetEntry(std::string_view key, std::string& item);
  virtual CacheFileUrlResult AddEntry(std::string_view key, std::string value);
  virtual CacheFileUrlResult DeleteEntry(std::string_view key);

 private:
  friend class PersistentCache<CacheFileUrl, std::string>;
  static void WriteItem(Serialization::TextOutputArchive& archive, std::uint64_t key, const std::string& value);
  std::uint64_t ReadItem(Serialization::TextInputArchive& archive, std::string& value);
  void OnStoreCleared() {}
};

}  // namespace Velqa::Caching
