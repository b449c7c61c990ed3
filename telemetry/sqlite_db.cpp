/*
 * Keeps telemetry events in an SQLite table keyed by the decimal text of a 64-bit hash, counting
 * the repeats of each. Each public operation takes the mutex and opens a fresh Connection through
 * Open, which recreates the file when it cannot be opened or given its table. The operation then
 * runs its statements through the static helpers, and the connection closes when it returns.
 * Statements without bound values go through Exec, which feeds each result row to a lambda; only
 * the insert is prepared and bound. Numbers read back as text go through ReadSigned and
 * ReadUnsigned, which answer 0 for text they cannot hold.
 */
#include "telemetry/sqlite_db.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>

#include "common/logging.h"
#include "common/string_utils.h"
#include "platform/core/system_root.h"
#include "platform/windows.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

// The column order here fixes the positions of the insert's placeholders.
constexpr char kCreate[] =
    "create table TELEMETRY(HASH    TEXT PRIMARY KEY,COUNT   INT,CREATED TEXT,MESSAGE TEXT,TYPE INT,MODULE "
    "TEXT,MAJOR INT,MINOR INT,REVISION INT,BUILD INT,METADATA TEXT,FILES TEXT);";
// COUNT starts as the literal 0. The eleven placeholders are bound in InsertEvent in column order,
// HASH first.
constexpr char kInsert[] =
    "insert into 'TELEMETRY'('HASH', 'COUNT', 'CREATED', 'MESSAGE', 'TYPE','MODULE','MAJOR','MINOR','REVISION',"
    "'BUILD','METADATA','FILES') values(?, '0', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

// An optionally signed decimal up to the first other character; 0 on overflow.
std::int64_t ReadSigned(const char* text) {
  if (!text) return 0;
  bool negative = false;
  // "-42abc" reads as -42, while "+" or an empty text read as 0.
  if (*text == '-' || *text == '+') negative = *text++ == '-';
  std::uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + static_cast<unsigned>(*text - '0');
    // Checked after each digit, so text beyond the int64 range returns 0 instead of a value with
    // the wrong sign.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
  }
  return negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
}

// An unsigned decimal up to the first other character, at most `limit`; 0 beyond.
std::uint64_t ReadUnsigned(const char* text, std::uint64_t limit) {
  if (!text) return 0;
  std::uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const unsigned digit = static_cast<unsigned>(*text - '0');
    // Tested before multiplying so the value never passes limit. With limit 4294967295 and value
    // 429496729, digit 5 passes (429496729 is not above 429496729), while digit 6 returns 0 (above
    // 429496728).
    if (value > (limit - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// Runs a statement; the error text in `error` when it fails.
template <typename Row>
bool Exec(sqlite3* db, const std::string& statement, Row row, std::string& error) {
  if (!db) {
    error = "no connection";
    return false;
  }
  char* message = nullptr;
  // The capture-free lambda converts to the C callback, and SQLite hands &row back as its context.
  // Returning 0 keeps the walk going over every result row.
  const int result = sqlite3_exec(
      db, statement.c_str(),
      [](void* context, int columns, char** values, char**) {
        (*static_cast<Row*>(context))(columns, values);
        return 0;
      },
      &row, &message);
  if (result == SQLITE_OK) return true;
  // The text is copied into error before sqlite3_free releases it; without a message, the
  // connection's last error text is used.
  error = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return false;
}

// For statements whose result rows, if any, are not needed.
bool Exec(sqlite3* db, const std::string& statement, std::string& error) {
  return Exec(db, statement, [](int, char**) {}, error);
}

}  // namespace

// One connection for the statements of one operation.
class SqLiteDb::Connection {
 public:
  explicit Connection(sqlite3* db) : m_db(db) {}
  ~Connection() {
    if (m_db) sqlite3_close(m_db);
  }
  // Nulls the source so only one object closes the handle when a Connection is moved out of Open.
  Connection(Connection&& other) noexcept : m_db(other.m_db) { other.m_db = nullptr; }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  sqlite3* Get() const { return m_db; }

 private:
  sqlite3* m_db;
};

SqLiteDb::SqLiteDb(std::wstring path, Clock now)
    : m_path(std::move(path)),
      m_now(now ? std::move(now) : Clock([] {
        // Seconds since the epoch, the same unit kWindowSeconds is counted in.
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
      })) {}

const char* SqLiteDb::CreateStatement() { return kCreate; }

SqLiteDb::Connection SqLiteDb::Open() {
  std::filesystem::path host;
  // When mapping fails, open() yields null and the operation runs without a connection, each
  // statement then logging "no connection".
  const bool mapped = Platform::ToHostPath(m_path, host);
  const std::string utf8 = host.string();
  const auto open = [&]() -> sqlite3* {
    sqlite3* db = nullptr;
    if (mapped && sqlite3_open_v2(utf8.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK) {
      // A reader of the file (an operator's shell) makes a statement wait, not fail.
      sqlite3_busy_timeout(db, 5000);
      return db;
    }
    // sqlite3_open_v2 can leave a handle behind even when it fails; closing it here keeps it from
    // leaking.
    if (db) sqlite3_close(db);
    return nullptr;
  };
  sqlite3* db = open();
  // A file that opens and has, or can be given, the table is used as it is.
  if (db && EnsureTable(db)) return Connection(db);
  // A broken file: made afresh, its counts are lost.
  if (db) sqlite3_close(db);
  // The handle was closed first, so this process no longer holds the file while it is deleted.
  DeleteFileW(m_path.c_str());
  db = open();
  if (!db) Logging::LogError(g_log, "Can't open sqlite db, path: {}", utf8);
  // The result is ignored: a second failure leaves a Connection that is null or lacks the table,
  // and later statements log their own errors.
  EnsureTable(db);
  return Connection(db);
}

bool SqLiteDb::TableExists(sqlite3* db) {
  std::int64_t count = 0;
  std::string error;
  if (!Exec(
          db, "select count(type) from sqlite_master where type='table' and name='TELEMETRY';",
          [&](int columns, char** values) {
            // count(type) yields one row, and a NULL value reads as 0.
            if (columns > 0) count = ReadSigned(values[0]);
          },
          error)) {
    Logging::LogError(g_log, "Can't find telemetry table for events, error: {}", error);
    return false;
  }
  return count > 0;
}

bool SqLiteDb::EnsureTable(sqlite3* db) {
  if (!db) return false;
  if (TableExists(db)) return true;
  std::string error;
  // kCreate has no "if not exists", so it is issued only after TableExists finds no table.
  if (Exec(db, kCreate, error)) return true;
  Logging::LogError(g_log, "Can't create table for telemetry events, error: {}", error);
  return false;
}

void SqLiteDb::DropTable(sqlite3* db) {
  // Checked first so a missing table does not log a drop error.
  if (!TableExists(db)) return;
  std::string error;
  if (!Exec(db, "DROP TABLE 'TELEMETRY';", error))
    Logging::LogError(g_log, "Can't drop telemetry database, error: {}", error);
}

void SqLiteDb::InsertEvent(sqlite3* db, std::uint64_t hash, const std::string& message, std::int32_t type,
                           const std::string& module, std::uint32_t major, std::uint32_t minor,
                           std::uint32_t revision, std::uint32_t build, const std::string& metadata,
                           const std::string& files) {
  const auto fail = [&] {
    Logging::LogError(g_log, "Can't add to TELEMETRY table, request: {}, error: {}", kInsert,
                      db ? sqlite3_errmsg(db) : "no connection");
  };
  if (!db) return fail();
  sqlite3_stmt* statement = nullptr;
  // The length passed includes kInsert's terminating NUL.
  if (sqlite3_prepare_v2(db, kInsert, sizeof kInsert, &statement, nullptr) != SQLITE_OK) {
    fail();
    // sqlite3_finalize accepts the null statement left by a failed prepare.
    sqlite3_finalize(statement);
    return;
  }
  // Stored as decimal text, the same form the other queries splice into their WHERE clauses, so
  // lookups match the inserted row.
  const std::string hashText = std::to_string(hash);
  // The && chain stops at the first failed bind. SQLITE_TRANSIENT makes SQLite copy each string,
  // so the locals need only live until the binds return. CREATED gets the clock's current second.
  const bool bound = sqlite3_bind_text(statement, 1, hashText.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
                     sqlite3_bind_int64(statement, 2, m_now()) == SQLITE_OK &&
                     sqlite3_bind_text(statement, 3, message.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
                     sqlite3_bind_int64(statement, 4, type) == SQLITE_OK &&
                     sqlite3_bind_text(statement, 5, module.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
                     sqlite3_bind_int64(statement, 6, major) == SQLITE_OK &&
                     sqlite3_bind_int64(statement, 7, minor) == SQLITE_OK &&
                     sqlite3_bind_int64(statement, 8, revision) == SQLITE_OK &&
                     sqlite3_bind_int64(statement, 9, build) == SQLITE_OK &&
                     sqlite3_bind_text(statement, 10, metadata.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
                     sqlite3_bind_text(statement, 11, files.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK;
  // One step runs the insert; any result other than SQLITE_DONE, such as a duplicate HASH, is
  // logged.
  if (!bound || sqlite3_step(statement) != SQLITE_DONE) fail();
  sqlite3_finalize(statement);
}

void SqLiteDb::DeleteEvent(sqlite3* db, std::uint64_t hash) {
  std::string error;
  if (!Exec(db, "delete from 'TELEMETRY' where HASH='" + std::to_string(hash) + "';", error))
    Logging::LogError(g_log, "Can't delete from TELEMETRY table, error: {}", error);
}

std::int64_t SqLiteDb::GetCount(sqlite3* db, std::uint64_t hash) {
  // -1 survives only when no row matches, since the callback then never runs, and callers read it
  // as "no row". A failed query answers 0 instead.
  std::int64_t count = -1;
  std::string error;
  if (!Exec(
          db, "select COUNT from 'TELEMETRY' where HASH='" + std::to_string(hash) + "'",
          [&](int columns, char** values) { count = columns > 0 ? ReadSigned(values[0]) : 0; }, error)) {
    Logging::LogError(g_log, "Can't find event for telemetry, hash [{}], error: {}", hash, error);
    return 0;
  }
  return count;
}

void SqLiteDb::SetCount(sqlite3* db, std::uint64_t hash, std::uint64_t count) {
  std::string error;
  if (!Exec(db,
            "update 'TELEMETRY' set 'COUNT'='" + std::to_string(count) + "' where HASH='" + std::to_string(hash) +
                "';",
            error))
    Logging::LogError(g_log, "Can't update TELEMETRY table, error: {}", error);
}

void SqLiteDb::SetCreated(sqlite3* db, std::uint64_t hash) {
  std::string error;
  // The row's new window starts at the clock's current second.
  if (!Exec(db,
            "update 'TELEMETRY' set 'CREATED'='" + std::to_string(m_now()) + "' where HASH='" +
                std::to_string(hash) + "';",
            error))
    Logging::LogError(g_log, "Can't update TELEMETRY table, error: {}", error);
}

std::vector<StoredTelemetryEvent> SqLiteDb::SelectOldEvents(sqlite3* db, std::int64_t cutoff) {
  std::vector<StoredTelemetryEvent> events;
  std::string error;
  const auto row = [&](int columns, char** values) {
    // Guards the eleven values[] indexes read below.
    if (columns < 11) return;
    constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
    StoredTelemetryEvent event;
    // Every field but HASH is capped at 32 bits: a stored number beyond that, or text that is not
    // a number, reads as 0.
    event.count = ReadUnsigned(values[0], kMax32);
    event.message = TextOrEmpty(values[1]);
    event.type = static_cast<std::int32_t>(ReadUnsigned(values[2], kMax32));
    event.module = TextOrEmpty(values[3]);
    event.major = static_cast<std::uint32_t>(ReadUnsigned(values[4], kMax32));
    event.minor = static_cast<std::uint32_t>(ReadUnsigned(values[5], kMax32));
    event.revision = static_cast<std::uint32_t>(ReadUnsigned(values[6], kMax32));
    event.build = static_cast<std::uint32_t>(ReadUnsigned(values[7], kMax32));
    event.metadata = TextOrEmpty(values[8]);
    event.files = TextOrEmpty(values[9]);
    // HASH uses the full 64-bit range, matching the decimal text InsertEvent stored.
    event.hash = ReadUnsigned(values[10], std::numeric_limits<std::uint64_t>::max());
    events.push_back(std::move(event));
  };
  if (!Exec(db,
            "select COUNT, MESSAGE, TYPE, MODULE, MAJOR, MINOR, REVISION, BUILD, METADATA, FILES, HASH from "
            "'TELEMETRY' where CREATED < '" +
                std::to_string(cutoff) + "';",
            row, error))
    Logging::LogError(g_log, "Can't get old telemetry events, error: {}", error);
  return events;
}

bool SqLiteDb::IsEventKnown(std::uint64_t hash) {
  // The mutex keeps each operation's read-then-write sequence from interleaving with another
  // thread's use of this object.
  std::lock_guard lock(m_mutex);
  const Connection db = Open();
  bool known = false;
  std::string error;
  if (!Exec(
          db.Get(), "select CREATED from 'TELEMETRY' where HASH='" + std::to_string(hash) + "'",
          [&](int columns, char** values) { known = columns > 0 && ReadSigned(values[0]) > 0; }, error)) {
    Logging::LogError(g_log, "Can't find event for telemetry, hash [{}], error: {}", hash, error);
    return false;
  }
  return known;
}

void SqLiteDb::AddOrCountEvent(std::uint64_t hash, const std::string& message, std::int32_t type,
                               const std::string& module, std::uint32_t major, std::uint32_t minor,
                               std::uint32_t revision, std::uint32_t build, const std::string& metadata,
                               const std::string& files) {
  std::lock_guard lock(m_mutex);
  const Connection db = Open();
  // No row gives -1 and an insert with COUNT 0; a row with COUNT 2 becomes 3.
  const std::int64_t count = GetCount(db.Get(), hash);
  if (count < 0)
    InsertEvent(db.Get(), hash, message, type, module, major, minor, revision, build, metadata, files);
  else
    SetCount(db.Get(), hash, static_cast<std::uint64_t>(count) + 1);
}

std::vector<StoredTelemetryEvent> SqLiteDb::TakeOldEvents() {
  std::lock_guard lock(m_mutex);
  const Connection db = Open();
  // With now at 200000, rows created before 113600 are taken.
  std::vector<StoredTelemetryEvent> events = SelectOldEvents(db.Get(), m_now() - kWindowSeconds);
  for (const auto& event : events) {
    // A row with count 3 is returned with 3, then stored with count 0 and a new CREATED; a row
    // still at 0 had no repeats in its window and is deleted.
    if (event.count != 0) {
      SetCount(db.Get(), event.hash, 0);
      SetCreated(db.Get(), event.hash);
    } else {
      DeleteEvent(db.Get(), event.hash);
    }
  }
  return events;
}

void SqLiteDb::Reset() {
  // Under the mutex: a reset beside an offer or a take would lose or revive rows.
  std::lock_guard lock(m_mutex);
  const Connection db = Open();
  // Dropping and then recreating empties the table without deleting the file.
  DropTable(db.Get());
  EnsureTable(db.Get());
}

void SqLiteDb::MarkForRetry(std::uint64_t hash, std::uint64_t count) {
  std::lock_guard lock(m_mutex);
  const Connection db = Open();
  const std::int64_t stored = GetCount(db.Get(), hash);
  // A row removed in the meantime is not recreated, so those occurrences are not kept.
  if (stored < 0) return;  // no row
  // Adds to the repeats that arrived since the take: a stored 2 plus 5 undelivered gives 7.
  SetCount(db.Get(), hash, static_cast<std::uint64_t>(stored) + count);
}

}  // namespace Velqa::Tarvex
