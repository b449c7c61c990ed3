#pragma once
// Key/value settings kept as one JSON object in a file that several processes
// share. Every access takes one named mutex shared by every store of every
// process started from the same executable path, re-reads the file when it was
// written since the last read, and a write rewrites the whole file.

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/date_time.h"
#include "platform/core/win_types.h"

namespace Velqa {

// The name of the settings mutex for an executable: the letters a to z of its
// lower-cased path, then a fixed GUID.
std::wstring JsonMutexName(const std::wstring& modulePath);

class JsonStorage {
 public:
  // Owns the mutex while it is held; releases it when destroyed.
  class MutexHolder {
   public:
    explicit MutexHolder(HANDLE owned) : m_owned(owned) {}
    ~MutexHolder();
    MutexHolder(MutexHolder&& other) noexcept : m_owned(std::exchange(other.m_owned, nullptr)) {}
    MutexHolder(const MutexHolder&) = delete;
    MutexHolder& operator=(const MutexHolder&) = delete;
    MutexHolder& operator=(MutexHolder&&) = delete;

   private:
    HANDLE m_owned;  // null after a time-out: nothing to release
  };

  // Creates or opens the settings mutex; the owner then assigns the path once.
  JsonStorage();
  // A copy shares the mutex handle.
  JsonStorage(const JsonStorage&) = default;
  JsonStorage& operator=(const JsonStorage&) = default;

  void SetFilePath(std::wstring path) {
    m_path = std::move(path);
    m_hostPath.clear();
    m_damaged.reset();
    m_lastLoadFailed = false;
  }
  const std::wstring& FilePath() const { return m_path; }

  // A missing key, a value of another type or a damaged file give the default;
  // only a failed wait for the mutex throws (std::system_error).
  std::string Get(const std::string& key, const std::string& defaultValue);
  std::string Get(const std::string& key, const char* defaultValue);
  std::uint64_t Get(const std::string& key, std::uint64_t defaultValue);
  std::uint32_t Get(const std::string& key, std::uint32_t defaultValue);
  std::int32_t Get(const std::string& key, std::int32_t defaultValue);
  bool Get(const std::string& key, bool defaultValue);
  Json::Value Get(const std::string& key, const Json::Value& defaultValue);
  std::vector<Json::Value> Get(const std::string& key, const std::vector<Json::Value>& defaultValue);
  std::vector<std::string> Get(const std::string& key, const std::vector<std::string>& defaultValue);
  DateTime Get(const std::string& key, const DateTime& defaultValue);

  // A failure is logged, never thrown, except a failed wait for the mutex.
  void Set(const std::string& key, const std::string& value);
  void Set(const std::string& key, const char* value);
  void Set(const std::string& key, std::uint64_t value);
  void Set(const std::string& key, std::uint32_t value);
  void Set(const std::string& key, std::int32_t value);
  void Set(const std::string& key, std::int64_t value);
  void Set(const std::string& key, bool value);
  void Set(const std::string& key, const Json::Value& value);
  void Set(const std::string& key, const DateTime& value);
  void Set(const std::string& key, const std::vector<Json::Value>& value);
  void SetStringList(const std::string& key, const std::vector<std::string>& value);

  // The elements of the key's value through `read`, in order (an object's member
  // values, nothing for a value that holds none). False when the key is absent,
  // or with the "Failed to load data" warning when `read` or the file failed:
  // the caller then takes its whole default.
  bool ReadElements(const std::string& key, const std::function<void(const Json::Value& element)>& read);
  // Like Set, but a failure (mutex, file, a root that is no object) is thrown, for
  // callers that undo their own change when the value cannot be kept.
  void SetOrThrow(const std::string& key, const Json::Value& value);

  // Whether the key is still present afterwards; false when the removal failed.
  bool Remove(const std::string& key);
  bool HasKey(const std::string& key);
  std::vector<std::string> GetKeys();
  // Whether the last read of the file failed on every attempt; a read that
  // begins clears it.
  bool LastLoadFailed() const { return m_lastLoadFailed; }

  // Waits up to 20 s; after a time-out the access goes on without the mutex.
  static MutexHolder CatchMutex(HANDLE mutex);

 private:
  // How a write treats a top-level value that is neither null nor an object.
  enum class NonObject { ReplaceByNull, Keep };

  // The file as one query sees it.
  struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t written = 0;  // last-write time, 100 ns since 1601
    bool operator==(const FileStamp&) const = default;
  };

  template <typename Convert>
  auto Read(const std::string& key, Convert convert) -> decltype(convert(Json::Value()));
  void Write(const std::string& key, Json::Value value, NonObject nonObject);
  // True when the document was read from the file just now.
  bool Load(bool force);
  bool QueryFile(FileStamp& stamp, DWORD& error);
  bool ReadFile(Json::Value& document);
  void Store(const Json::Value& document);
  std::string PathForLog() const;

  std::wstring m_path;
  std::int64_t m_lastReadTime = 0;  // 100 ns since 1601, taken before the last good read
  Json::Value m_document;
  std::shared_ptr<void> m_mutex;
  // The host file behind m_path, resolved once it was found: every access
  // checks the file, so an unchanged one costs a single stat.
  std::string m_hostPath;
  // A file that failed every read attempt: the same file is not read again.
  std::optional<FileStamp> m_damaged;
  bool m_lastLoadFailed = false;
};

// Flushes a file's data to disk; failures are logged.
void FlushFile(const std::wstring& path);

// "Tarvex.json" in the executable's folder: the product configuration.
JsonStorage& GetConfigStorage();
// "AppSettings.json" in the data directory's "settings" folder: state.
JsonStorage& GetAppSettingsStorage();

}  // namespace Velqa
