/*
 * Turns the engine side's C-style cache calls into calls on the loader's three caches. Each entry
 * function first checks its context and argument pointers and answers InvalidArgument when one is
 * missing. It then runs its work inside Guard, which turns any exception into a Warning log line
 * and Failure, so no error crosses back to the engine side. Record keys become a FileKey whose
 * views and pointers borrow the caller's key for the duration of the call. Query results are new
 * heap copies, and each is handed back together with the release function that frees exactly that
 * shape. Cache results map to call statuses through ToStatus.
 */
#include "caching/cache_entries.h"

#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "caching/cache_engine_clean_files.h"
#include "caching/cache_file_hash.h"
#include "caching/cache_file_url.h"
#include "engine/engine_value_conversions.h"
#include "engine/loader_log.h"

namespace Velqa::Caching {
namespace {

using CoreSdk::CacheCallStatus;
using CoreSdk::CacheValue;
using CoreSdk::CacheValueRelease;
using CoreSdk::CacheValueType;
using Logging::LogSeverity;

// Loading and Blocked both answer Busy. InternalError and any other result answer Failure.
CacheCallStatus ToStatus(CacheResult result) {
  switch (result) {
    case CacheResult::Success:
      return CacheCallStatus::Ok;
    case CacheResult::NotFound:
      return CacheCallStatus::NotFound;
    case CacheResult::Loading:
    case CacheResult::Blocked:
      return CacheCallStatus::Busy;
    default:
      return CacheCallStatus::Failure;
  }
}

// Null value, wrong type and null data all fail, so FileKey and the casts below may dereference
// data once this passes.
bool IsRecord(const CacheValue* value) {
  return value && value->type == static_cast<std::uint32_t>(CacheValueType::Record) && value->data;
}
bool IsText(const CacheValue* value) {
  return value && value->type == static_cast<std::uint32_t>(CacheValueType::Text) && value->data;
}
// Only valid after IsText has passed.
const char* TextOf(const CacheValue* value) { return static_cast<const char*>(value->data); }
// Turns a null C string into an empty view rather than dereferencing it.
std::string_view OrEmpty(const char* text) { return text ? std::string_view(text) : std::string_view(); }

// The key arguments of a file cache from the engine's record.
struct FileKey {
  // Borrows the caller's key text, so it is valid only during the current call.
  std::string_view path;
  // Copied by bytes from the ABI's volume GUID. The static_assert below checks that the two are
  // the same size.
  GUID guid{};
  // Points into the caller's key and is dereferenced when passed to the cache.
  const CoreSdk::FileId128* fileId;
  std::uint64_t number;

  explicit FileKey(const CacheValue* value) {
    const auto& key = *static_cast<const CoreSdk::FileCacheKey*>(value->data);
    static_assert(sizeof(GUID) == sizeof(key.volumeGuid));
    path = OrEmpty(key.path);
    std::memcpy(&guid, &key.volumeGuid, sizeof(GUID));
    fileId = &key.fileId;
    number = key.number;
  }
};

// Errors never reach the engine side: logged with `text` and answered Failure.
template <typename Cache, typename Body>
CacheCallStatus Guard(Cache* cache, const char* text, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    CoreSdk::LoaderLog(cache->GetLogger(), LogSeverity::Warning, fmt::runtime(text), e.what());
  } catch (...) {
    CoreSdk::LoaderLog(cache->GetLogger(), LogSeverity::Warning, fmt::runtime(text), "unknown error");
  }
  return CacheCallStatus::Failure;
}

// ---- released values handed out by the queries
void ReleaseText(CacheValue* value) {
  // data is set to null after release, so the value no longer points at freed text.
  if (!value) return;
  auto* text = const_cast<char*>(static_cast<const char*>(value->data));
  CoreSdk::ReleaseCopiedString(&text);
  value->data = nullptr;
}

// Frees the hash copy first, then the record that holds it.
void ReleaseFileHashValue(CacheValue* value) {
  if (!value || !value->data) return;
  auto* record = static_cast<CoreSdk::FileHashValue*>(const_cast<void*>(value->data));
  auto* text = const_cast<char*>(record->hash);
  CoreSdk::ReleaseCopiedString(&text);
  delete record;
  value->data = nullptr;
}

// Only Text-typed slots own a copied string. `count` may be less than the array's size, so a
// partly filled array can be freed.
void FreeFlags(CoreSdk::EngineFlagValue* flags, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (flags[i].type == static_cast<std::uint32_t>(CoreSdk::EngineFlagValueType::Text)) {
      auto* text = const_cast<char*>(flags[i].value.text);
      CoreSdk::ReleaseCopiedString(&text);
    }
  delete[] flags;
}

void ReleaseEngineValue(CacheValue* value) {
  if (!value || !value->data) return;
  auto* record = static_cast<CoreSdk::EngineCacheValue*>(const_cast<void*>(value->data));
  FreeFlags(const_cast<CoreSdk::EngineFlagValue*>(record->flags), record->flagCount);
  delete record;
  value->data = nullptr;
}

// Builds a heap record with its own copies of all flag texts. The caller frees it with
// ReleaseEngineValue.
CoreSdk::EngineCacheValue* NewEngineCacheValue(const CacheEngineCleanFilesData& item) {
  using Type = CoreSdk::EngineFlagValueType;
  // The record sits in a unique_ptr until the end, so an exception during flag copying frees it.
  auto record = std::make_unique<CoreSdk::EngineCacheValue>();
  // Value-initialized, so unfilled slots have a zero type. An empty flags vector gives a
  // zero-length array.
  auto* flags = new CoreSdk::EngineFlagValue[item.flags.size()]{};
  // Counts the slots that are complete, which is what FreeFlags frees on error.
  std::size_t filled = 0;
  try {
    for (; filled < item.flags.size(); ++filled) {
      const EngineFlag& flag = item.flags[filled];
      CoreSdk::EngineFlagValue& out = flags[filled];
      out.id = flag.id;
      if (const auto* b = std::get_if<bool>(&flag.value)) {
        out.type = static_cast<std::uint32_t>(Type::Bool);
        // A bool is stored as 1 or 0 in the first byte of the value union.
        out.value.bytes[0] = *b ? 1 : 0;
      } else if (const auto* text = std::get_if<std::string_view>(&flag.value)) {
        out.value.text = CoreSdk::CopyString(*text);
        // The type is set only after CopyString succeeds. If the copy throws, this slot is not yet
        // marked Text and falls outside `filled`.
        out.type = static_cast<std::uint32_t>(Type::Text);
      } else if (const auto* u = std::get_if<std::uint64_t>(&flag.value)) {
        out.type = static_cast<std::uint32_t>(Type::UnsignedNumber);
        out.value.u64 = *u;
      } else {
        out.type = static_cast<std::uint32_t>(Type::SignedNumber);
        out.value.i64 = std::get<std::int64_t>(flag.value);
      }
    }
  } catch (...) {
    // Frees only the completed slots, then rethrows to Guard.
    FreeFlags(flags, filled);
    throw;
  }
  record->flags = flags;
  // Set from the same size the array was allocated with, which FreeFlags relies on later.
  record->flagCount = item.flags.size();
  record->u64Value = item.u64Value;
  record->i64Value1 = item.i64Value1;
  record->i64Value2 = item.i64Value2;
  record->u32Value1 = item.u32Value1;
  record->u32Value2 = item.u32Value2;
  record->i64Value3 = item.i64Value3;
  record->boolValue = item.boolValue ? 1 : 0;
  record->u32Value3 = item.u32Value3;
  return record.release();
}

// ---- "ENGINE:Clean"
CacheCallStatus EngineQuery(void* context, const CacheValue* key, CacheValue* value, CacheValueRelease* release) {
  auto* cache = static_cast<CacheEngineCleanFiles*>(context);
  if (!cache || !IsRecord(key) || !value || !release) return CacheCallStatus::InvalidArgument;
  return Guard(cache, "Error query values from engine clean files cache: {}", [&] {
    // Argument checks happen outside Guard and answer InvalidArgument. Exceptions from here on
    // answer Failure.
    const FileKey k(key);
    CacheEngineCleanFilesData item;
    // GetEntry points the item's text flags at strings in this deque. It must live until
    // NewEngineCacheValue has copied them.
    std::deque<std::string> texts;
    const auto result = cache->GetEntry(k.path, k.guid, *k.fileId, k.number, item, texts);
    // On any result other than success, `value` and `release` are left untouched.
    if (result != CacheResult::Success) return ToStatus(result);
    value->type = static_cast<std::uint32_t>(CacheValueType::Record);
    value->data = NewEngineCacheValue(item);
    *release = &ReleaseEngineValue;
    return CacheCallStatus::Ok;
  });
}

CacheCallStatus EngineSet(void* context, const CacheValue* key, const CacheValue* value) {
  auto* cache = static_cast<CacheEngineCleanFiles*>(context);
  if (!cache || !IsRecord(key) || !IsRecord(value)) return CacheCallStatus::InvalidArgument;
  return Guard(cache, "Error set value to engine clean files cache: {}", [&] {
    const FileKey k(key);
    // Passed to the conversion together with the record and kept alive through AddEntry, so any
    // views that the conversion leaves in data stay valid until AddEntry interns them.
    std::deque<std::string> texts;
    auto data = ToCacheEngineCleanFilesData(static_cast<const CoreSdk::EngineCacheValue*>(value->data), texts);
    return ToStatus(cache->AddEntry(k.path, k.guid, *k.fileId, k.number, std::move(data)));
  });
}

CacheCallStatus EngineRemove(void* context, const CacheValue* key) {
  auto* cache = static_cast<CacheEngineCleanFiles*>(context);
  if (!cache || !IsRecord(key)) return CacheCallStatus::InvalidArgument;
  // Only the error text is logged, with no leading message.
  return Guard(cache, "{}", [&] {
    const FileKey k(key);
    return ToStatus(cache->DeleteEntry(k.path, k.guid, *k.fileId, k.number));
  });
}

CacheCallStatus EngineCleanup(void* context) {
  auto* cache = static_cast<CacheEngineCleanFiles*>(context);
  if (!cache) return CacheCallStatus::InvalidArgument;
  return Guard(cache, "Error cleanup engine clean files cache: {}", [&] {
    // Clear's answer is not used. Cleanup answers Ok unless Clear throws.
    cache->Clear();
    return CacheCallStatus::Ok;
  });
}

// ---- "Cache:FileHash"
CacheCallStatus FileHashQuery(void* context, const CacheValue* key, CacheValue* value, CacheValueRelease* release) {
  auto* cache = static_cast<CacheFileHash*>(context);
  if (!cache || !IsRecord(key) || !value || !release) return CacheCallStatus::InvalidArgument;
  return Guard(cache, "Error query values from file hash cache: {}", [&] {
    const FileKey k(key);
    CacheFileHashRequestData item;
    const auto result = cache->GetEntry(k.path, k.guid, *k.fileId, k.number, item);
    if (result != CacheResult::Success) return ToStatus(result);
    // Owned by the unique_ptr until it is handed to `value`, so a failing CopyString frees it.
    auto record = std::make_unique<CoreSdk::FileHashValue>();
    record->number = item.number;
    record->hash = CoreSdk::CopyString(item.hash);
    value->type = static_cast<std::uint32_t>(CacheValueType::Record);
    value->data = record.release();
    *release = &ReleaseFileHashValue;
    return CacheCallStatus::Ok;
  });
}

CacheCallStatus FileHashSet(void* context, const CacheValue* key, const CacheValue* value) {
  auto* cache = static_cast<CacheFileHash*>(context);
  if (!cache || !IsRecord(key) || !IsRecord(value)) return CacheCallStatus::InvalidArgument;
  return Guard(cache, "Error set value to file hash cache: {}", [&] {
    const FileKey k(key);
    const auto& record = *static_cast<const CoreSdk::FileHashValue*>(value->data);
    // A null hash becomes an empty string, which CacheFileHash::AddEntry stores without
    // normalizing.
    CacheFileHashRequestData data{std::string(OrEmpty(record.hash)), record.number};
    return ToStatus(cache->AddEntry(k.path, k.guid, *k.fileId, k.number, std::move(data)));
  });
}

CacheCallStatus FileHashRemove(void* context, const CacheValue* key) {
  auto* cache = static_cast<CacheFileHash*>(context);
  if (!cache || !IsRecord(key)) return CacheCallStatus::InvalidArgument;
  return Guard(cache, "Error remove value from file hash cache: {}", [&] {
    const FileKey k(key);
    return ToStatus(cache->DeleteEntry(k.path, k.guid, *k.fileId, k.number));
  });
}

CacheCallStatus FileHashCleanup(void* context) {
  auto* cache = static_cast<CacheFileHash*>(context);
  if (!cache) return CacheCallStatus::InvalidArgument;
  return Guard(cache, "Error cleanup file hash cache: {}", [&] {
    cache->Clear();
    return CacheCallStatus::Ok;
  });
}

// ---- "Cache:FileUrl"
CacheCallStatus UrlQuery(void* context, const CacheValue* key, CacheValue* value, CacheValueRelease* release) {
  auto* cache = static_cast<CacheFileUrl*>(context);
  if (!cache || !IsText(key) || !value || !release) return CacheCallStatus::InvalidArgument;
  return Guard(cache, "Error query values from file url cache: {}", [&] {
    std::string item;
    // The key text is passed on as a C string borrowed from the caller.
    const auto result = cache->GetEntry(TextOf(key), item);
    if (result != CacheResult::Success) return ToStatus(result);
    value->type = static_cast<std::uint32_t>(CacheValueType::Text);
    // A copy that the engine side frees through ReleaseText.
    value->data = CoreSdk::CopyString(item);
    *release = &ReleaseText;
    return CacheCallStatus::Ok;
  });
}

CacheCallStatus UrlSet(void* context, const CacheValue* key, const CacheValue* value) {
  auto* cache = static_cast<CacheFileUrl*>(context);
  if (!cache || !IsText(key) || !IsText(value)) return CacheCallStatus::InvalidArgument;
  // Both key and value are borrowed C strings. What the cache keeps of them is up to
  // CacheFileUrl::AddEntry.
  return Guard(cache, "Error set value to file url cache: {}",
               [&] { return ToStatus(cache->AddEntry(TextOf(key), TextOf(value))); });
}

CacheCallStatus UrlRemove(void* context, const CacheValue* key) {
  auto* cache = static_cast<CacheFileUrl*>(context);
  if (!cache || !IsText(key)) return CacheCallStatus::InvalidArgument;
  return Guard(cache, "Error remove value from file url cache: {}",
               [&] { return ToStatus(cache->DeleteEntry(TextOf(key))); });
}

CacheCallStatus UrlCleanup(void* context) {
  auto* cache = static_cast<CacheFileUrl*>(context);
  if (!cache) return CacheCallStatus::InvalidArgument;
  return Guard(cache, "Error cleanup file url cache: {}", [&] {
    cache->Clear();
    return CacheCallStatus::Ok;
  });
}

}  // namespace

// Order is context, query, set, remove, cleanup. The cache is only stored as the context, so it
// must outlive every use of the table.
CoreSdk::CacheInstanceFunctions EngineCleanFilesCacheFunctions(CacheEngineCleanFiles* cache) {
  return {cache, &EngineQuery, &EngineSet, &EngineRemove, &EngineCleanup};
}

CoreSdk::CacheInstanceFunctions FileHashCacheFunctions(CacheFileHash* cache) {
  return {cache, &FileHashQuery, &FileHashSet, &FileHashRemove, &FileHashCleanup};
}

CoreSdk::CacheInstanceFunctions UrlCacheFunctions(CacheFileUrl* cache) {
  return {cache, &UrlQuery, &UrlSet, &UrlRemove, &UrlCleanup};
}

}  // namespace Velqa::Caching
