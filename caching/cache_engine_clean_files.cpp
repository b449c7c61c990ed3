/*
 * Keeps the engine's per-file records in a persistent cache under a 64-bit key built from path,
 * volume GUID, file id and number, and defines how each record is written to and read from the
 * cache file. Get, add and delete each run inside Guarded, and add and delete also run inside
 * Change. Each of the three answers InternalError on a refused file identity or a zero key before
 * it touches storage. Text flag values are held as views into m_stringPool: additions and loads
 * intern them, replacements give back the old entry's uses, and queries hand out copies. WriteItem
 * and ReadItem must keep one field order.
 */
#include "caching/cache_engine_clean_files.h"

namespace Velqa::Caching {
namespace {

using Serialization::RecordType;

// The cache's name, file name, identifier text and capacity, then the log messages that the
// methods below pick by member name. The "{}" in each is filled with the error or count text.
const CacheKind kEngineCache{
    "Engine",
    L"cache_engine_clean_files.dat",
    "9e2a7f41-6c03-4b8d-b15e-d3f0a82c6e97",
    CacheEngineCleanFiles::kCapacity,
    "Engine clean files cache is loading. No item can be added",
    "Engine clean files cache is blocked. No item can be added",
    "No item can be added. Engine clean files cache is blocked now, but wasn't when entered the function",
    "Can't add engine clean files cache entry: {}",
    "Engine clean files cache is loading. No item can be deleted",
    "Engine clean files cache is blocked. No item can be deleted",
    "No item can be deleted. Engine clean files cache is blocked now, but wasn't when entered the function",
    "Can't remove engine clean files cache entry: {}",
    "Engine clean files cache is loading. No item can be gotten",
    "Can't get engine clean files cache entry: {}",
    "Engine clean files cache: save to file {}",
    "Can't save engine clean files cache: {}",
    "Engine clean files cache: items loaded {}, max cache size {}",
    "Can't load engine clean files cache: {}",
};

// The file's type tags: 1 signed, 2 text, 3 unsigned, 4 bool.
enum FlagTag : std::int32_t { kSigned = 1, kText = 2, kUnsigned = 3, kBool = 4 };

// Null unless the flag holds text. Callers use it both to test for a text flag and to reach its
// view.
const std::string_view* TextOf(const EngineFlag& flag) { return std::get_if<std::string_view>(&flag.value); }

}  // namespace

// The base is built first, then m_stringPool, then the body runs.
CacheEngineCleanFiles::CacheEngineCleanFiles(const std::wstring& folder, const std::string& randomId,
                                             std::shared_ptr<CoreSdk::CoreLoggerWrapper> logger, bool persist)
    : PersistentCache(kEngineCache, folder, randomId, std::move(logger), persist) {
  // The load starts in the body rather than in the base constructor, so m_stringPool already
  // exists when ReadItem interns loaded texts into it.
  StartLoad();
}

// Shutdown runs while this object and its pool are still whole. From the base destructor, the
// derived members would already be gone.
CacheEngineCleanFiles::~CacheEngineCleanFiles() {
  Shutdown();
  // Cleared only after Shutdown has returned.
  m_stringPool.ClearGuardedMap();
}

// Exposed so the engine-side entry functions can log through the cache's own logger.
const std::shared_ptr<CoreSdk::CoreLoggerWrapper>& CacheEngineCleanFiles::GetLogger() const { return Logger(); }

// The pool keeps its texts: an addition may be interning right now.
bool CacheEngineCleanFiles::Clear() { return ClearStore(); }

// Answers InternalError for a refused file identity or a zero key, and Loading while the load is
// still running. Otherwise the result of the storage lookup is mapped through FromGet.
CacheEngineCleanFilesResult CacheEngineCleanFiles::GetEntry(std::string_view path, const GUID& volumeGuid,
                                                            const FileId128& fileId, std::uint64_t number,
                                                            CacheEngineCleanFilesData& item,
                                                            std::deque<std::string>& texts) {
  // The identity check comes before the loading check, so bad input is reported as InternalError
  // even during a load.
  return Guarded(kEngineCache.getFailed, [&] {
    if (RefuseFileIdentity(volumeGuid, fileId, "Invalid value provided to query item from engine clean files cache"))
      return CacheResult::InternalError;
    if (RefuseLoading()) return CacheResult::Loading;
    // A zero key is treated as a failed key computation rather than as a real key.
    const std::uint64_t key = FileKey(path, volumeGuid, fileId, number);
    if (key == 0) return CacheResult::InternalError;
    // The copy is taken inside the callback, so `item` never refers to storage after Get returns.
    const auto result = Storage().Get(key, [&](const CacheEngineCleanFilesData& stored) {
      item = stored;
      // Each text view, which points into the pool, is replaced by a view of a copy in `texts`. A
      // deque keeps earlier elements in place on emplace_back, so views made in earlier iterations
      // stay valid.
      for (auto& flag : item.flags)
        if (const auto* text = TextOf(flag)) flag.value = std::string_view(texts.emplace_back(*text));
    });
    // FromGet maps the storage lookup result into this cache's result.
    return FromGet(result);
  });
}

// `data` is taken by value because its text views are rewritten to pool views and then moved into
// storage.
CacheEngineCleanFilesResult CacheEngineCleanFiles::AddEntry(std::string_view path, const GUID& volumeGuid,
                                                            const FileId128& fileId, std::uint64_t number,
                                                            CacheEngineCleanFilesData data) {
  // An exception thrown inside the body is handled by Guarded, which is given addFailed.
  return Guarded(kEngineCache.addFailed, [&] {
    if (RefuseFileIdentity(volumeGuid, fileId, "Invalid value provided to add item to engine clean files cache"))
      return CacheResult::InternalError;
    return Change(kEngineCache.loadingAdd, kEngineCache.blockedAdd, kEngineCache.blockedNowAdd, [&] {
      // Computed inside Change, after its loading and blocked checks.
      const std::uint64_t key = FileKey(path, volumeGuid, fileId, number);
      if (key == 0) return CacheResult::InternalError;
      // Interning comes before the insert, so the stored entry's views point into the pool and not
      // into the caller's texts.
      for (auto& flag : data.flags)
        if (const auto* text = TextOf(flag)) flag.value = m_stringPool.InternString(*text);
      // A replaced entry gives back its texts' uses.
      const auto merge = [this](CacheEngineCleanFilesData& stored, CacheEngineCleanFilesData&& next) {
        // The old entry's texts are released before it is overwritten, so each pool text counts
        // only the uses that live entries hold.
        for (const auto& flag : stored.flags)
          if (const auto* text = TextOf(flag)) m_stringPool.Release(*text);
        stored = std::move(next);
        return true;
      };
      const auto result = Storage().Insert(key, std::move(data), true, merge);
      // Any storage result other than Added or Updated is turned into an exception rather than a
      // result code.
      if (result != CacheStoreResult::Added && result != CacheStoreResult::Updated)
        throw std::runtime_error("Item was neither updated nor added to cache storage");
      // Reached only after a successful insert.
      MarkChanged();
      return CacheResult::Success;
    });
  });
}

// Answers Success when an entry was removed and NotFound otherwise.
CacheEngineCleanFilesResult CacheEngineCleanFiles::DeleteEntry(std::string_view path, const GUID& volumeGuid,
                                                               const FileId128& fileId, std::uint64_t number) {
  return Guarded(kEngineCache.removeFailed, [&] {
    if (RefuseFileIdentity(volumeGuid, fileId, "Invalid value provided to remove item from engine clean files cache"))
      return CacheResult::InternalError;
    return Change(kEngineCache.loadingRemove, kEngineCache.blockedRemove, kEngineCache.blockedNowRemove, [&] {
      const std::uint64_t key = FileKey(path, volumeGuid, fileId, number);
      if (key == 0) return CacheResult::InternalError;
      // MarkChanged below runs whether or not an entry was found.
      const auto removed = Storage().Remove(key);
      MarkChanged();
      return removed == CacheStoreResult::Found ? CacheResult::Success : CacheResult::NotFound;
    });
  });
}

// Layout of a record: key, u32Value2, a FlagVector header, the flag count, a version 0, then each
// flag, then the scalar fields. ReadItem reads these back in the same order.
void CacheEngineCleanFiles::WriteItem(Serialization::TextOutputArchive& archive, std::uint64_t key,
                                      const CacheEngineCleanFilesData& value) {
  archive.WriteNumber(key);
  archive.WriteNumber(value.u32Value2);
  archive.WriteClassHeader(RecordType::FlagVector);
  archive.WriteNumber<std::uint64_t>(value.flags.size());
  // Item version, read back as std::int32_t and ignored by ReadItem.
  archive.WriteNumber(0);
  // Each flag is a Flag header, a type tag, its id and its value. For example, {id 7, true} gives
  // the header, 4, 7, true.
  for (const auto& flag : value.flags) {
    archive.WriteClassHeader(RecordType::Flag);
    std::visit(
        [&](const auto& held) {
          using T = std::decay_t<decltype(held)>;
          if constexpr (std::is_same_v<T, bool>) {
            archive.WriteNumber<std::int32_t>(kBool);
            archive.WriteNumber(flag.id);
            archive.WriteNumber(held);
          } else if constexpr (std::is_same_v<T, std::string_view>) {
            archive.WriteNumber<std::int32_t>(kText);
            archive.WriteNumber(flag.id);
            archive.WriteString(held);
          } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            archive.WriteNumber<std::int32_t>(kUnsigned);
            archive.WriteNumber(flag.id);
            archive.WriteNumber(held);
          } else {
            archive.WriteNumber<std::int32_t>(kSigned);
            archive.WriteNumber(flag.id);
            archive.WriteNumber(held);
          }
        },
        flag.value);
  }
  // The scalar fields follow the flags in a fixed order that does not follow their names. ReadItem
  // depends on this order.
  archive.WriteNumber(value.i64Value1);
  archive.WriteNumber(value.i64Value2);
  archive.WriteNumber(value.u64Value);
  archive.WriteNumber(value.u32Value1);
  archive.WriteNumber(value.i64Value3);
  archive.WriteNumber(value.boolValue);
  archive.WriteNumber(value.u32Value3);
}

// Returns the record's key and fills `value`. Any mismatch with WriteItem's order shifts every
// later field.
std::uint64_t CacheEngineCleanFiles::ReadItem(Serialization::TextInputArchive& archive,
                                              CacheEngineCleanFilesData& value) {
  const auto key = archive.ReadNumber<std::uint64_t>();
  value.u32Value2 = archive.ReadNumber<std::uint32_t>();
  archive.ReadClassHeader(RecordType::FlagVector);
  const auto count = archive.ReadNumber<std::uint64_t>();
  // Checked before reserve, so a damaged count raises an error instead of requesting a huge
  // allocation.
  if (count > Serialization::kMaxFlagCount) throw std::runtime_error("Vector count exceeds safety limit");
  archive.ReadNumber<std::int32_t>();  // item version
  // Clearing first means a reused `value` does not keep flags from an earlier record.
  value.flags.clear();
  value.flags.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    archive.ReadClassHeader(RecordType::Flag);
    EngineFlag flag;
    const auto tag = archive.ReadNumber<std::int32_t>();
    flag.id = archive.ReadNumber<std::uint32_t>();
    switch (tag) {
      case kSigned:
        flag.value = archive.ReadNumber<std::int64_t>();
        break;
      case kText:
        // Loaded texts go into the pool the same way added ones do, so an entry replaced later
        // releases them like any other.
        flag.value = m_stringPool.InternString(archive.ReadStringView());
        break;
      case kUnsigned:
        flag.value = archive.ReadNumber<std::uint64_t>();
        break;
      case kBool:
        flag.value = archive.ReadBool();
        break;
      default:
        flag.value = false;  // an unknown tag carries no value
        break;
    }
    value.flags.push_back(flag);
  }
  value.i64Value1 = archive.ReadNumber<std::int64_t>();
  value.i64Value2 = archive.ReadNumber<std::int64_t>();
  value.u64Value = archive.ReadNumber<std::uint64_t>();
  value.u32Value1 = archive.ReadNumber<std::uint32_t>();
  value.i64Value3 = archive.ReadNumber<std::int64_t>();
  // Read with ReadBool to match the bool written by WriteItem.
  value.boolValue = archive.ReadBool();
  value.u32Value3 = archive.ReadNumber<std::uint32_t>();
  return key;
}

}  // namespace Velqa::Caching
