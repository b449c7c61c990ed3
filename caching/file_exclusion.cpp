/*
 * Implements the hash half of the exclusion store and the C entry points the engine core calls.
 * Hashes are validated and normalised, then kept in an unordered map from text to a 64-bit id
 * taken from the digest's leading digits, under a shared mutex: lookups take it shared, changes
 * exclusive. Paths and processes are forwarded to their ExclusionTree members. The callback table
 * built in the constructor passes this object as context to wrappers that catch every exception,
 * log it and answer 0; the list wrappers copy a snapshot into heap records that the engine
 * releases with FreeExclusionList.
 */
#include "caching/file_exclusion.h"

#include <exception>
#include <mutex>
#include <utility>

#include "caching/hash_normalization.h"
#include "engine/engine_value_conversions.h"

namespace Velqa::Caching {
namespace {

using Logging::LogSeverity;
using CoreSdk::ExclusionList;
using CoreSdk::ExclusionListEntry;
using CoreSdk::FreeExclusionListFunction;

constexpr char kHashCategory[] = "Hash";
// These are the engine's list kinds: processes and hashes share kind 1, and paths use kind 2.
constexpr std::uint32_t kProcessAndHashListKind = 1;
constexpr std::uint32_t kPathListKind = 2;

// The first eight bytes of the digest, most significant first.
std::uint64_t HashId(std::string_view normalized) {
  std::uint64_t id = 0;
  // Each of the first 16 characters is read as a hex digit, with anything above '9' taken as a
  // lower-case letter; a digest starting "0123456789abcdef" gives id 0x0123456789abcdef. A shorter
  // text gives fewer nibbles.
  for (const char c : normalized.substr(0, 16)) id = (id << 4) | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return id;
}

const char* HashWord(std::size_t count) { return count <= 1 ? "hash" : "hashes"; }

// No exception may reach the engine core: a failed test is "not excluded".
template <typename Test>
std::uint8_t TestEntry(void* context, const char* text, const char* category, Test test) noexcept {
  // A null context or text answers "not excluded" without touching any store.
  if (!context || !text) return 0;
  const auto& exclusion = *static_cast<const FileExclusion*>(context);
  try {
    // The C text is copied into a std::string before the test, so a bad allocation here is caught
    // like any other failure.
    return test(exclusion, std::string(text)) ? 1 : 0;
  } catch (const std::exception& e) {
    exclusion.Log(LogSeverity::Error, category, "Exclusion test failed: {}", e.what());
  } catch (...) {
    exclusion.Log(LogSeverity::Error, category, "Exclusion test failed");
  }
  return 0;
}

std::uint8_t IsPathExcludedEntry(void* context, const char* text, std::uint64_t* id) {
  return TestEntry(context, text, "Path",
                   [id](const FileExclusion& e, const std::string& path) { return e.IsPathExcluded(path, id); });
}

std::uint8_t IsProcessExcludedEntry(void* context, const char* text, std::uint64_t* id) {
  return TestEntry(context, text, "Process",
                   [id](const FileExclusion& e, const std::string& path) { return e.IsProcessExcluded(path, id); });
}

std::uint8_t IsHashExcludedEntry(void* context, const char* text, std::uint64_t* id) {
  return TestEntry(context, text, kHashCategory,
                   [id](const FileExclusion& e, const std::string& hash) { return e.IsHashExcluded(hash, id); });
}

template <typename Collect>
std::uint8_t ListEntry(void* context, ExclusionList** list, FreeExclusionListFunction* release, std::uint32_t kind,
                       const char* category, Collect collect) noexcept {
  // With any output pointer missing there is nowhere to put a list, so the call fails before
  // reading the store.
  if (!context || !list || !release) return 0;
  const auto& exclusion = *static_cast<const FileExclusion*>(context);
  try {
    // collect() runs inside the try, so a failure while taking the snapshot is logged and reported
    // as 0 as well.
    return CopyExclusionList(kind, collect(exclusion), list, release) ? 1 : 0;
  } catch (const std::exception& e) {
    exclusion.Log(LogSeverity::Error, category, "Exclusion list copy failed: {}", e.what());
  } catch (...) {
    exclusion.Log(LogSeverity::Error, category, "Exclusion list copy failed");
  }
  *list = nullptr;
  *release = nullptr;
  return 0;
}

std::uint8_t GetPathListEntry(void* context, ExclusionList** list, FreeExclusionListFunction* release) {
  return ListEntry(context, list, release, kPathListKind, "Path", [](const FileExclusion& e) { return e.GetPaths(); });
}

std::uint8_t GetProcessListEntry(void* context, ExclusionList** list, FreeExclusionListFunction* release) {
  return ListEntry(context, list, release, kProcessAndHashListKind, "Process",
                   [](const FileExclusion& e) { return e.GetProcesses(); });
}

std::uint8_t GetHashListEntry(void* context, ExclusionList** list, FreeExclusionListFunction* release) {
  return ListEntry(context, list, release, kProcessAndHashListKind, kHashCategory, [](const FileExclusion& e) {
    std::vector<ExclusionEntry> entries;
    // The hash map is turned into (text, id) entries because CopyExclusionList takes the same
    // vector shape the trees return.
    for (auto& [hash, id] : e.GetHashes()) entries.push_back({hash, id});
    return entries;
  });
}

}  // namespace

std::string GetHashValidResultName(HashValidResult result) {
  switch (result) {
    case HashValidResult::Success: return "Success";
    case HashValidResult::InvalidFormat: return "InvalidFormat";
    case HashValidResult::EmptyFileHash: return "EmptyFileHash";
  }
  // A value outside the three known ones, for example 7, is named "7".
  return std::to_string(static_cast<std::int32_t>(result));
}

FileExclusion::FileExclusion(std::shared_ptr<CoreSdk::CoreLoggerWrapper> logger)
    : m_emptyFileHash("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
      m_logger(std::move(logger)),
      m_hashes(16) {
  // The initial 16 buckets and a load factor of 1.0 make the map rehash as soon as the element
  // count passes the bucket count.
  m_hashes.max_load_factor(1.0f);
  // The table is filled in the order of CoreSdk::FileExclusionCallbacks' fields, so the engine
  // receives this object as the context for all six entries.
  m_callbacks = {this,          &IsPathExcludedEntry, &IsProcessExcludedEntry, &IsHashExcludedEntry,
                 &GetPathListEntry, &GetProcessListEntry, &GetHashListEntry};
}

HashValidResult FileExclusion::ValidateHash(std::string_view hash, std::string& normalized) const {
  normalized = NormalizeHash(hash);
  // NormalizeHash's empty answer marks a text it could not accept.
  if (normalized.empty()) return HashValidResult::InvalidFormat;
  if (normalized == m_emptyFileHash) {
    // The text is cleared so that callers never see a normalised value unless the result is
    // Success.
    normalized.clear();
    return HashValidResult::EmptyFileHash;
  }
  return HashValidResult::Success;
}

void FileExclusion::LogInvalidHash(const std::string& hash, HashValidResult result) const {
  switch (result) {
    case HashValidResult::Success:
      return;
    case HashValidResult::InvalidFormat:
      Log(LogSeverity::Warning, kHashCategory, "Invalid SHA-256 hash format: {}", hash);
      return;
    case HashValidResult::EmptyFileHash:
      Log(LogSeverity::Warning, kHashCategory, "Invalid empty file hash (security): {}", hash);
      return;
  }
  Log(LogSeverity::Warning, kHashCategory, "Invalid hash: {}. Result: {}", hash, GetHashValidResultName(result));
}

bool FileExclusion::AddHash(const std::string& hash) {
  std::string normalized;
  if (const auto valid = ValidateHash(hash, normalized); valid != HashValidResult::Success) {
    LogInvalidHash(hash, valid);
    return false;
  }
  // The id is computed before the lock is taken, keeping the exclusive section short.
  const std::uint64_t id = HashId(normalized);
  std::unique_lock lock(m_hashLock);
  // Adding a hash that is already present counts as success and leaves its id unchanged.
  if (m_hashes.contains(normalized)) {
    Log(LogSeverity::Debug, kHashCategory, "Hash already in exclusion list: {}", normalized);
    return true;
  }
  // The capacity is checked only for hashes that are not yet present, so duplicates are still
  // accepted at the limit.
  if (m_hashes.size() >= kHashCapacity) {
    Log(LogSeverity::Warning, kHashCategory, "Add hash exclusion: capacity limit reached ({})", kHashCapacity);
    return false;
  }
  m_hashes.emplace(normalized, id);
  Log(LogSeverity::Debug, kHashCategory, "Hash added to exclusion list: {}", normalized);
  return true;
}

bool FileExclusion::SetHashList(const std::vector<std::string>& hashes) {
  // An empty input clears the set and succeeds, instead of going through the swap path.
  if (hashes.empty()) {
    ClearHashes();
    return true;
  }
  // The new set is built without the lock, so lookups continue against the old set until the swap.
  HashSet replacement(16);
  replacement.max_load_factor(1.0f);
  std::size_t invalid = 0;
  for (const auto& hash : hashes) {
    std::string normalized;
    if (const auto valid = ValidateHash(hash, normalized); valid != HashValidResult::Success) {
      LogInvalidHash(hash, valid);
      ++invalid;
      continue;
    }
    const std::uint64_t id = HashId(normalized);
    // Duplicates in the input collapse here, so the capacity check below counts distinct hashes:
    // 20001 texts naming 20000 distinct digests pass.
    replacement.emplace(std::move(normalized), id);
  }
  if (invalid != 0) {
    Log(LogSeverity::Warning, kHashCategory,
        "Hash exclusion list is partially invalid. Valid entries: {}. Invalid entries: {}", replacement.size(), invalid);
    // Any invalid entry rejects the whole list, and the current set stays untouched.
    return false;
  }
  if (replacement.size() > kHashCapacity) {
    Log(LogSeverity::Warning, kHashCategory, "Set hash exclusion list: capacity limit reached ({})", kHashCapacity);
    return false;
  }
  {
    std::unique_lock lock(m_hashLock);
    m_hashes.swap(replacement);
    // The joined list is only built when a debug message would actually be written, since it can
    // hold up to 20000 entries.
    if (m_logger && m_logger->ShouldLog(LogSeverity::Debug, kModule, kHashCategory)) {
      std::string joined;
      for (const auto& [hash, id] : m_hashes) joined.append(joined.empty() ? "" : ", ").append(hash);
      Log(LogSeverity::Debug, kHashCategory, "Set completed successfully: {} {}. {}", m_hashes.size(),
          HashWord(m_hashes.size()), joined);
    }
  }
  return true;  // the previous set goes with `replacement`, outside the lock
}

HashSet FileExclusion::GetHashes() const {
  std::shared_lock lock(m_hashLock);
  // A copy is returned, so the caller can iterate it after the shared lock has been released.
  return m_hashes;
}

bool FileExclusion::RemoveHash(const std::string& hash) {
  std::string normalized;
  if (const auto valid = ValidateHash(hash, normalized); valid != HashValidResult::Success) {
    LogInvalidHash(hash, valid);
    return false;
  }
  std::unique_lock lock(m_hashLock);
  // The absent case is still a success: removal leaves the same end state either way.
  if (m_hashes.erase(normalized) != 0)
    Log(LogSeverity::Debug, kHashCategory, "Hash removed from exclusion list: {}", hash);
  else
    Log(LogSeverity::Debug, kHashCategory, "Hash not in exclusion list (already removed): {}", hash);
  return true;
}

void FileExclusion::ClearHashes() {
  // `old` is declared before the lock, so it is destroyed after the lock is released and the old
  // entries are freed outside the exclusive section.
  HashSet old;
  std::unique_lock lock(m_hashLock);
  const std::size_t count = m_hashes.size();
  m_hashes.swap(old);
  // The emptied map gets the same load factor as a newly constructed one.
  m_hashes.max_load_factor(1.0f);
  Log(LogSeverity::Information, kHashCategory, "Cleared {} {} from exclusion list", count, HashWord(count));
}

bool FileExclusion::IsHashExcluded(std::string_view hash, std::uint64_t* id) const {
  std::string normalized;
  // A text that fails validation, including the empty-file digest, is never reported as excluded.
  if (ValidateHash(hash, normalized) != HashValidResult::Success) return false;
  std::shared_lock lock(m_hashLock);
  const auto found = m_hashes.find(normalized);
  if (found == m_hashes.end()) return false;
  // The id is written only on a hit, and only when the caller passed somewhere to put it.
  if (id) *id = found->second;
  return true;
}

bool CopyExclusionList(std::uint32_t kind, const std::vector<ExclusionEntry>& entries, ExclusionList** list,
                       FreeExclusionListFunction* release) {
  *list = nullptr;
  *release = nullptr;
  ExclusionList* built = nullptr;
  try {
    // Both outputs are already null, so a failure from here leaves the caller with nothing to
    // release.
    built = new ExclusionList{kind, 0, nullptr, 0, 0};
    if (!entries.empty()) {
      // The entries are value-initialised, so slots not yet filled hold null text and zero when a
      // half-built list is freed.
      built->entries = new ExclusionListEntry[entries.size()]{};
      // The count is set before the copy loop, so FreeExclusionList walks every slot even if a
      // copy throws part way.
      built->count = static_cast<std::uint32_t>(entries.size());
      for (std::size_t i = 0; i < entries.size(); ++i) {
        built->entries[i].text = CoreSdk::CopyString(entries[i].text);
        built->entries[i].value = entries[i].id;
      }
    }
  } catch (...) {
    FreeExclusionList(&built);
    return false;
  }
  *list = built;
  *release = &FreeExclusionList;
  return true;
}

void FreeExclusionList(ExclusionList** list) {
  // A null handle or an already freed list is ignored, so releasing twice through the same pointer
  // does nothing.
  if (!list || !*list) return;
  ExclusionList* record = *list;
  if (record->entries) {
    for (std::uint32_t i = 0; i < record->count; ++i) {
      CoreSdk::ReleaseCopiedString(&record->entries[i].text);
      record->entries[i].value = 0;
    }
    delete[] record->entries;
  }
  delete record;
  *list = nullptr;
}

}  // namespace Velqa::Caching
