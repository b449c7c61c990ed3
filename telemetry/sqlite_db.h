#pragma once
// The telemetry event store "state.db": one row per event hash with the count
// of repeats not yet reported and the start of the row's 24-hour window. Every
// statement runs on a connection of its own; a file that cannot be opened or
// lacks its table is deleted and made afresh. No operation throws: failures
// are logged and answered with a neutral result.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace Velqa::Tarvex {

struct StoredTelemetryEvent {
  std::uint64_t count = 0;
  std::string message;
  std::int32_t type = 0;
  std::string module;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t revision = 0;
  std::uint32_t build = 0;
  std::string metadata;
  std::string files;
  std::uint64_t hash = 0;
};

class ISqLiteDb {
 public:
  virtual ~ISqLiteDb() = default;
  // A row with this hash whose window has started.
  virtual bool IsEventKnown(std::uint64_t hash) = 0;
  // Inserts with count 0, or raises the count of the row by one.
  virtual void AddOrCountEvent(std::uint64_t hash, const std::string& message, std::int32_t type,
                               const std::string& module, std::uint32_t major, std::uint32_t minor,
                               std::uint32_t revision, std::uint32_t build, const std::string& metadata,
                               const std::string& files) = 0;
  // The rows whose window ended, as they were; rows with repeats start a new
  // window with count 0, the others are deleted.
  virtual std::vector<StoredTelemetryEvent> TakeOldEvents() = 0;
  virtual void Reset() = 0;
  // Adds the `count` occurrences a failed send did not deliver to the row.
  virtual void MarkForRetry(std::uint64_t hash, std::uint64_t count) = 0;
};

class SqLiteDb final : public ISqLiteDb {
 public:
  // Seconds since 1970, UTC.
  using Clock = std::function<std::int64_t()>;
  static constexpr std::int64_t kWindowSeconds = 86400;

  // `path` is a Windows path; `now` defaults to the system clock.
  explicit SqLiteDb(std::wstring path, Clock now = {});

  bool IsEventKnown(std::uint64_t hash) override;
  void AddOrCountEvent(std::uint64_t hash, const std::string& message, std::int32_t type, const std::string& module,
                       std::uint32_t major, std::uint32_t minor, std::uint32_t revision, std::uint32_t build,
                       const std::string& metadata, const std::string& files) override;
  std::vector<StoredTelemetryEvent> TakeOldEvents() override;
  void Reset() override;
  void MarkForRetry(std::uint64_t hash, std::uint64_t count) override;

  // The statement that creates the table.
  static const char* CreateStatement();

 private:
  class Connection;
  Connection Open();
  static bool TableExists(sqlite3* db);
  static bool EnsureTable(sqlite3* db);
  static void DropTable(sqlite3* db);
  void InsertEvent(sqlite3* db, std::uint64_t hash, const std::string& message, std::int32_t type,
                   const std::string& module, std::uint32_t major, std::uint32_t minor, std::uint32_t revision,
                   std::uint32_t build, const std::string& metadata, const std::string& files);
  static void DeleteEvent(sqlite3* db, std::uint64_t hash);
  static std::int64_t GetCount(sqlite3* db, std::uint64_t hash);
  static void SetCount(sqlite3* db, std::uint64_t hash, std::uint64_t count);
  void SetCreated(sqlite3* db, std::uint64_t hash);
  static std::vector<StoredTelemetryEvent> SelectOldEvents(sqlite3* db, std::int64_t cutoff);

  const std::wstring m_path;
  const Clock m_now;
  std::mutex m_mutex;
};

}  // namespace Velqa::Tarvex
