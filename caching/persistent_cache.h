#pragma once
// What the three verdict caches share: the bounded store, the encrypted file with
// its integrity identifier, the background load started by the constructor, the
// states (loading, blocked, changed), saving, blocking and waiting for the load.
// Each cache derives from it (CRTP) and supplies its texts and its item records.
//
// Locks: the cache mutex serialises load, save, additions, removals, Block and
// Unblock; the store's mutex is taken inside it; look-ups take only the store's.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "caching/cache_cipher.h"
#include "caching/cache_log.h"
#include "caching/cache_storage.h"
#include "caching/file_cache_key.h"
#include "caching/text_archive.h"
#include "common/json_storage.h"
#include "common/data_folders.h"
#include "engine/core_logger_wrapper.h"
#include "platform/core/system_root.h"

namespace Velqa::Caching {

// The results of the cache operations, shared by the three caches.
enum class CacheResult : std::uint32_t { Success = 0, InternalError = 1, NotFound = 2, Loading = 3, Blocked = 4 };
using CacheEngineCleanFilesResult = CacheResult;
using CacheFileHashResult = CacheResult;
using CacheFileUrlResult = CacheResult;

// Runs at the start of every load task: tests hold the load with it. Empty by default.
void SetLoadTaskHookForTesting(std::function<void()> hook);
void RunLoadTaskHook();

// The fixed facts and texts of one cache kind.
struct CacheKind {
  const char* category;
  const wchar_t* fileName;
  const char* guid;
  std::size_t capacity;
  const char* loadingAdd;
  const char* blockedAdd;
  const char* blockedNowAdd;
  const char* addFailed;
  const char* loadingRemove;
  const char* blockedRemove;
  const char* blockedNowRemove;
  const char* removeFailed;
  const char* loadingGet;
  const char* getFailed;
  const char* saved;
  const char* saveFailed;
  const char* itemsLoaded;
  const char* loadFailed;
};

template <typename Derived, typename Value>
class PersistentCache {
  // Enough for an item of any cache kind with short texts: the plain text of a save
  // is reserved once.
  static constexpr std::size_t kReservedBytesPerItem = 128;

 public:
  PersistentCache(const PersistentCache&) = delete;
  PersistentCache& operator=(const PersistentCache&) = delete;

  // Returns once the load task has ended; never while holding the cache mutex.
  void WaitForLoad() {
    if (m_loaded) return;
    if (m_loadTask.valid()) m_loadTask.wait();
    m_loaded = true;
  }

  void Block() { SetBlocked(true); }
  void Unblock() { SetBlocked(false); }

  // Writes "<file>.tmp" and renames it over the file, so a failed save keeps the
  // old file. Success also when the cache is not persistent (nothing written).
  CacheResult SaveToFile() {
    if (!m_persist) return CacheResult::Success;
    std::filesystem::path temporary;
    try {
      WaitForLoad();
      if (!m_cipher) throw std::runtime_error("Encryptor is not available. Cache can't be saved");
      std::lock_guard lock(m_mutex);
      std::string plain;
      Serialization::TextOutputArchive archive(plain);
      m_storage.WithEntries([&](std::size_t count, auto&& forEach) {
        plain.reserve(count * kReservedBytesPerItem);
        Serialization::SaveHeader(archive, count, m_identifier);
        forEach([&](std::uint64_t key, const Value& value) {
          archive.WriteClassHeader(Serialization::RecordType::Item);
          Derived::WriteItem(archive, key, value);
        });
      });
      const std::filesystem::path host = HostPath();
      temporary = host;
      temporary += ".tmp";
      {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file) throw std::runtime_error("Can't encrypt file write failed.");
        // Product data: the service's alone, before a byte is written.
        std::filesystem::permissions(temporary,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace);
        std::istringstream input(std::move(plain));
        EncryptCacheFile(*m_cipher, input, file);
        if (!file.flush()) throw std::runtime_error("Can't encrypt file write failed.");
      }
      FlushFile(m_filePath + L".tmp");
      std::filesystem::rename(temporary, host);
      m_changed = false;
      Log(Logging::LogSeverity::Debug, m_kind.saved, PathToString(m_filePath));
      return CacheResult::Success;
    } catch (const std::exception& e) {
      std::error_code ignored;
      if (!temporary.empty()) std::filesystem::remove(temporary, ignored);
      Log(Logging::LogSeverity::Warning, m_kind.saveFailed, e.what());
      return CacheResult::InternalError;
    }
  }

  const std::shared_ptr<CoreSdk::CoreLoggerWrapper>& Logger() const { return m_logger; }
  const std::wstring& FilePath() const { return m_filePath; }
  const std::string& IntegrityIdentifier() const { return m_identifier; }
  bool IsLoaded() const { return m_loaded; }
  bool IsBlocked() const { return m_blocked; }
  bool IsChanged() const { return m_changed; }
  std::size_t Size() { return m_storage.Size(); }

 protected:
  PersistentCache(const CacheKind& kind, const std::wstring& folder, const std::string& randomId,
                  std::shared_ptr<CoreSdk::CoreLoggerWrapper> logger, bool persist)
      : m_kind(kind),
        m_logger(std::move(logger)),
        m_storage(kind.capacity),
        m_cipher(MakeCacheCipherContext()),
        m_filePath(JoinPath(folder, kind.fileName)),
        m_identifier(MakeIntegrityIdentifier(kind.guid, randomId)),
        m_persist(persist) {}
  ~PersistentCache() = default;

  // Last step of the derived constructor: the constructor never waits for it.
  void StartLoad() {
    m_loadTask = std::async(std::launch::async, [this] {
                   try {
                     RunLoadTaskHook();
                   } catch (...) {
                   }
                   LoadFromFile();
                   m_loaded = true;
                   OPENSSL_thread_stop();
                 }).share();
  }

  // First step of the derived destructor: no change after it, and a changed cache is written.
  void Shutdown() noexcept {
    WaitForLoad();
    {
      std::lock_guard lock(m_mutex);
      m_blocked = true;
    }
    if (m_changed) SaveToFile();
  }

  template <typename... Args>
  void Log(Logging::LogSeverity severity, std::string_view text, const Args&... args) const noexcept {
    CacheLog(m_logger, severity, m_kind.category, text, args...);
  }

  // An addition or removal: refused while loading or blocked, also when a Block came
  // in before the cache mutex was taken; `body` runs under the cache mutex.
  template <typename Body>
  CacheResult Change(const char* loading, const char* blocked, const char* blockedNow, Body&& body) {
    if (!m_loaded) {
      Log(Logging::LogSeverity::Debug, loading);
      return CacheResult::Loading;
    }
    if (m_blocked) {
      Log(Logging::LogSeverity::Debug, blocked);
      return CacheResult::Blocked;
    }
    std::lock_guard lock(m_mutex);
    if (m_blocked) {
      Log(Logging::LogSeverity::Debug, blockedNow);
      return CacheResult::Blocked;
    }
    return body();
  }

  // Errors of `body` are logged at Warning with `failed` and answered InternalError.
  template <typename Body>
  CacheResult Guarded(const char* failed, Body&& body) noexcept {
    try {
      return body();
    } catch (const std::exception& e) {
      Log(Logging::LogSeverity::Warning, failed, e.what());
      return CacheResult::InternalError;
    }
  }

  // Look-ups answer Loading until the load task has ended.
  bool RefuseLoading() const {
    if (m_loaded) return false;
    Log(Logging::LogSeverity::Debug, m_kind.loadingGet);
    return true;
  }

  // The file caches refuse a zero volume GUID or file id before anything else.
  bool RefuseFileIdentity(const GUID& volumeGuid, const FileId128& fileId, const char* invalid) const {
    if (!IsZero(volumeGuid) && !IsZero(fileId)) return false;
    Log(Logging::LogSeverity::Debug, invalid);
    return true;
  }

  // 0 (logged) when no key could be made.
  std::uint64_t FileKey(std::string_view path, const GUID& volumeGuid, const FileId128& fileId,
                        std::uint64_t number) const {
    const std::uint64_t key = MakeFileCacheKey(path, volumeGuid, fileId, number);
    if (key == 0) Log(Logging::LogSeverity::Debug, "Could not create hash key");
    return key;
  }

  static CacheResult FromGet(CacheStoreResult result) {
    if (result == CacheStoreResult::Found) return CacheResult::Success;
    return result == CacheStoreResult::NotFound ? CacheResult::NotFound : CacheResult::InternalError;
  }

  void MarkChanged() { m_changed = true; }
  // The previous value. Under the cache mutex, so a save running meanwhile cannot
  // take the change back.
  bool ClearStore() {
    WaitForLoad();
    std::lock_guard lock(m_mutex);
    m_storage.ClearItems();
    return m_changed.exchange(true);
  }

  CacheStorage<Value>& Storage() { return m_storage; }

 private:
  std::filesystem::path HostPath() const {
    std::filesystem::path host;
    if (!Platform::ToHostPath(m_filePath, host))
      throw std::runtime_error(fmt::format("Invalid cache file path {}", PathToString(m_filePath)));
    return host;
  }

  void SetBlocked(bool blocked) {
    WaitForLoad();
    std::lock_guard lock(m_mutex);
    m_blocked = blocked;
  }

  // Runs once, on the load task. A missing file is an empty cache; a failure
  // keeps what was loaded before it and leaves the file for the next save.
  CacheResult LoadFromFile() noexcept {
    try {
      const std::filesystem::path host = HostPath();
      std::error_code error;
      if (!std::filesystem::exists(host, error)) {
        if (error) throw std::filesystem::filesystem_error("exists", host, error);
        return CacheResult::Success;
      }
      if (!m_cipher) throw std::runtime_error("Encryptor is not available. Cache can't be loaded");
      std::lock_guard lock(m_mutex);
      // The plain text is as long as the file (a stream cipher): its buffer is taken whole.
      std::string reserved;
      if (const auto size = std::filesystem::file_size(host, error); !error) reserved.reserve(size);
      std::ostringstream plain(std::move(reserved));
      {
        std::ifstream file(host, std::ios::binary);
        if (!file) throw std::runtime_error("Can't read encrypted content from stream.");
        DecryptCacheFile(*m_cipher, file, plain);
      }
      const std::string text = std::move(plain).str();
      Serialization::TextInputArchive archive(text);
      const std::uint64_t count = Serialization::LoadHeader(archive, m_identifier);
      m_storage.ClearItems();
      static_cast<Derived*>(this)->OnStoreCleared();
      if (count > m_kind.capacity)
        throw std::runtime_error("Too many items to load. Cache file might be corrupted or manipulated");
      std::uint64_t failed = 0;
      CacheStoreResult failure = CacheStoreResult::Added;
      m_storage.InsertMany([&](auto&& insert) {
        for (std::uint64_t i = 1; i <= count; ++i) {
          archive.ReadClassHeader(Serialization::RecordType::Item);
          Value value{};
          const std::uint64_t key = static_cast<Derived*>(this)->ReadItem(archive, value);
          if (const auto result = insert(key, std::move(value)); result != CacheStoreResult::Added) {
            failed = i;
            failure = result;
            return;
          }
        }
      });
      if (failed != 0) {
        m_storage.ClearItems();
        throw std::runtime_error(fmt::format("Failed to load item {}, error code {}", failed, CacheResultToString(failure)));
      }
      m_changed = false;
      Log(Logging::LogSeverity::Debug, m_kind.itemsLoaded, count, m_kind.capacity);
      return CacheResult::Success;
    } catch (const std::exception& e) {
      Log(Logging::LogSeverity::Warning, m_kind.loadFailed, e.what());
      return CacheResult::InternalError;
    }
  }

  const CacheKind& m_kind;
  std::shared_ptr<CoreSdk::CoreLoggerWrapper> m_logger;
  CacheStorage<Value> m_storage;
  std::unique_ptr<CacheCipherContext> m_cipher;
  std::wstring m_filePath;
  std::string m_identifier;
  std::mutex m_mutex;
  bool m_persist;
  std::atomic<bool> m_blocked{false};
  std::atomic<bool> m_loaded{false};
  std::atomic<bool> m_changed{false};
  std::shared_future<void> m_loadTask;
};

}  // namespace Velqa::Caching
