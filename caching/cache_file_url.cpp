/*
 * Implements the URL cache on top of PersistentCache. Each public call runs inside Guarded, which
 * gets the failure text for that operation from kUrlCache. Additions and removals also pass
 * through Change, which gets the texts for the loading and blocked refusals. A caller's
 * 64-character key text is reduced to a 64-bit store key. Entries are written to the archive as a
 * number followed by a string.
 */
#include "caching/cache_file_url.h"

#include "caching/file_cache_key.h"

namespace Velqa::Caching {
namespace {


// This is aggregate initialisation, so each text must stay at the position of its field in
// CacheKind's declaration order.
const CacheKind kUrlCache{
    "FileUrl",
    L"cache_file_url.dat",
    "5b0e3c1a-8f47-4d2e-9c61-0a7d2b94e3f8",
    CacheFileUrl::kCapacity,
    "Cache is loading. No item can be added",
    "Cache is blocked. No item can be added",
    "No item can be added. Cache is blocked now, but wasn't when entered the function",
    "Can't add url cache entry: {}",
    "Cache is loading. No item can be deleted",
    "Cache is blocked. No item can be deleted",
    "No item can be deleted. Cache is blocked now, but wasn't when entered the function",
    "Can't remove url cache entry: {}",
    "Cache is loading. No item can be gotten",
    "Can't get url cache entry: {}",
    "URL cache: saved to file {}",
    "Can't save url cache: {}",
    "URL cache: items loaded {}, max cache size {}",
    "Can't load url cache: {}",
};

std::uint64_t KeyOf(std::string_view key) {
  // Only texts of exactly 64 characters are accepted. The exception this throws is raised inside
  // the Guarded body, so it is handled like any other failure of the call.
  if (key.size() != CacheFileUrl::kHashTextLength) throw std::runtime_error("Invalid hash provided");
  return Fnv1a(key);
}

}  // namespace

CacheFileUrl::CacheFileUrl(const std::wstring& folder, const std::string& randomId,
                           std::shared_ptr<CoreSdk::CoreLoggerWrapper> logger, bool persist)
    : PersistentCache(kUrlCache, folder, randomId, std::move(logger), persist) {
  StartLoad();
}

CacheFileUrl::~CacheFileUrl() { Shutdown(); }

const std::shared_ptr<CoreSdk::CoreLoggerWrapper>& CacheFileUrl::GetLogger() const { return Logger(); }

bool CacheFileUrl::Clear() { return ClearStore(); }

// item is written only on Found and is left unchanged otherwise.
CacheFileUrlResult CacheFileUrl::GetEntry(std::string_view key, std::string& item) {
  return Guarded(kUrlCache.getFailed, [&] {
    if (RefuseLoading()) return CacheResult::Loading;
    const auto result = Storage().Get(KeyOf(key), [&](const std::string& stored) { item = stored; });
    if (result == CacheStoreResult::Found) return CacheResult::Success;
    if (result == CacheStoreResult::NotFound) return CacheResult::NotFound;
    // Any other store result, such as Error, raises with its number; for example, Error gives
    // "cache store result is: 4".
    throw std::runtime_error(fmt::format("cache store result is: {}", static_cast<std::uint32_t>(result)));
  });
}

CacheFileUrlResult CacheFileUrl::AddEntry(std::string_view key, std::string value) {
  return Guarded(kUrlCache.addFailed, [&] {
    return Change(kUrlCache.loadingAdd, kUrlCache.blockedAdd, kUrlCache.blockedNowAdd, [&] {
      // The merge always replaces the stored text and returns true. So an existing key gives
      // Updated with the new text, and a new key gives Added, evicting the least recently used
      // entry once 100 are held.
      const auto result = Storage().Insert(KeyOf(key), std::move(value), true, [](std::string& stored, std::string&& next) {
        stored = std::move(next);
        return true;
      });
      if (result != CacheStoreResult::Added && result != CacheStoreResult::Updated)
        throw std::runtime_error("Item was neither updated nor added to cache storage");
      // The cache is marked changed only after the store has taken the value.
      MarkChanged();
      return CacheResult::Success;
    });
  });
}

CacheFileUrlResult CacheFileUrl::DeleteEntry(std::string_view key) {
  return Guarded(kUrlCache.removeFailed, [&] {
    return Change(kUrlCache.loadingRemove, kUrlCache.blockedRemove, kUrlCache.blockedNowRemove, [&] {
      // The Remove result is ignored, so a missing key still answers Success and still marks the
      // cache changed.
      Storage().Remove(KeyOf(key));
      MarkChanged();
      return CacheResult::Success;
    });
  });
}

void CacheFileUrl::WriteItem(Serialization::TextOutputArchive& archive, std::uint64_t key, const std::string& value) {
  archive.WriteNumber(key);
  archive.WriteString(value);
}

// Fields must be read in the order WriteItem writes them: key first, then text.
std::uint64_t CacheFileUrl::ReadItem(Serialization::TextInputArchive& archive, std::string& value) {
  const auto key = archive.ReadNumber<std::uint64_t>();
  value = archive.ReadString();
  return key;
}

}  // namespace Velqa::Caching
