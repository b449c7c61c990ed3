#include "telemetry/sqlite_db.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/data_folders.h"
#include "common/testing/log_capture.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"

namespace Velqa::Tarvex {
namespace {

// A store over "state.db" of a fresh machine, with a clock the test moves.
class SqLiteDbTest : public ::testing::Test {
 protected:
  std::filesystem::path HostFile() const {
    std::filesystem::path host;
    EXPECT_TRUE(Platform::ToHostPath(m_path, host));
    return host;
  }

  // Runs a statement on the file directly; the rows as "a|b|c" lines.
  std::vector<std::string> Sql(const std::string& statement) const {
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    EXPECT_EQ(sqlite3_open(HostFile().c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    sqlite3_exec(
        db, statement.c_str(),
        [](void* context, int columns, char** values, char**) {
          std::string row;
          for (int i = 0; i < columns; ++i) row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
          static_cast<std::vector<std::string>*>(context)->push_back(row);
          return 0;
        },
        &rows, &error);
    EXPECT_EQ(error, nullptr) << error;
    sqlite3_free(error);
    sqlite3_close(db);
    return rows;
  }

  void Add(std::uint64_t hash, const std::string& metadata = "exception:access denied;code:5") {
    m_db.AddOrCountEvent(hash, "Wardel protection failed to start", 3, "tarvex", 1, 2, 3, 4, metadata, "");
  }

  Platform::Testing::TempSystemRoot m_root;
  const std::wstring m_path = GetDataDirectory(L"settings") + L"\\state.db";
  std::int64_t m_now = 1767323045;
  SqLiteDb m_db{m_path, [this] { return m_now; }};
};

TEST_F(SqLiteDbTest, AMissingFileIsCreatedWithTheTableAndCountsRepeats) {
  ASSERT_FALSE(std::filesystem::exists(HostFile()));
  const std::uint64_t hash = 0xFEDCBA9876543210ULL;  // above the signed range
  EXPECT_FALSE(m_db.IsEventKnown(hash));
  // SQLite keeps the statement as written, its leading keywords in upper case.
  const std::string create = SqLiteDb::CreateStatement();
  EXPECT_EQ(Sql("select sql from sqlite_master where name='TELEMETRY';"),
            std::vector<std::string>{"CREATE TABLE" + create.substr(12, create.size() - 13)});
  Add(hash);
  EXPECT_TRUE(m_db.IsEventKnown(hash));
  for (int i = 0; i < 3; ++i) Add(hash);
  EXPECT_EQ(Sql("select HASH, COUNT, CREATED, MESSAGE, TYPE, MODULE, MAJOR, MINOR, REVISION, BUILD, METADATA, "
                "FILES from TELEMETRY;"),
            std::vector<std::string>{"18364758544493064720|3|1767323045|Wardel protection failed to start|3|tarvex|1|"
                                     "2|3|4|exception:access denied;code:5|"});
}

TEST_F(SqLiteDbTest, TakeReturnsRowsPastTheWindowAndRestartsOrDeletesThem) {
  const std::int64_t start = m_now;
  Add(1);  // repeated three times
  for (int i = 0; i < 3; ++i) Add(1);
  Add(2);  // never repeated
  m_now = start + 1;
  Add(3);  // one second younger than the others
  m_now = start + 86400;  // exactly the window: nothing yet
  EXPECT_TRUE(m_db.TakeOldEvents().empty());

  m_now = start + 86401;
  const std::vector<StoredTelemetryEvent> taken = m_db.TakeOldEvents();
  ASSERT_EQ(taken.size(), 2u);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> hashesAndCounts;
  for (const auto& event : taken) hashesAndCounts.emplace_back(event.hash, event.count);
  std::sort(hashesAndCounts.begin(), hashesAndCounts.end());
  EXPECT_EQ(hashesAndCounts, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {2, 0}}));
  const auto& first = taken[0].hash == 1 ? taken[0] : taken[1];
  EXPECT_EQ(first.message, "Wardel protection failed to start");
  EXPECT_EQ(first.type, 3);
  EXPECT_EQ(first.module, "tarvex");
  EXPECT_EQ(std::vector<std::uint32_t>({first.major, first.minor, first.revision, first.build}),
            (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(first.metadata, "exception:access denied;code:5");
  // The repeated row starts a new window; the other is gone; the younger one waits.
  EXPECT_EQ(Sql("select HASH, COUNT, CREATED from TELEMETRY order by HASH;"),
            (std::vector<std::string>{"1|0|" + std::to_string(start + 86401), "3|0|" + std::to_string(start + 1)}));
}

TEST_F(SqLiteDbTest, RetriesAddTheUnsentCountAndResetEmptiesTheStore) {
  Add(10);
  Add(20);
  for (int i = 0; i < 5; ++i) Add(20);
  m_db.MarkForRetry(10, 1);
  m_db.MarkForRetry(20, 4);  // a flushed report of four whose send failed
  m_db.MarkForRetry(30, 1);  // no row: nothing
  EXPECT_EQ(Sql("select HASH, COUNT from TELEMETRY order by HASH;"), (std::vector<std::string>{"10|1", "20|9"}));

  m_db.Reset();
  EXPECT_TRUE(Sql("select HASH from TELEMETRY;").empty());
  EXPECT_FALSE(m_db.IsEventKnown(10));
}

TEST_F(SqLiteDbTest, ABrokenFileIsRebuiltAndOutsideTextsStayData) {
  Logging::Testing::LogCapture log;
  for (const char* content : {"this is no database", ""}) {
    std::ofstream(HostFile(), std::ios::binary | std::ios::trunc) << content;
    Add(7);
    EXPECT_TRUE(m_db.IsEventKnown(7)) << content;
    m_db.Reset();
  }
  // A database without the table gets it.
  std::filesystem::remove(HostFile());
  Sql("create table OTHER(X INT);");
  Add(8);
  EXPECT_TRUE(m_db.IsEventKnown(8));

  // Quotes and statement text in message, module and metadata are stored as they are.
  const std::string hostile = "x'); drop table TELEMETRY; --";
  m_db.AddOrCountEvent(9, hostile, 2, hostile, 0, 0, 0, 0, hostile + ":" + hostile, hostile);
  EXPECT_EQ(Sql("select MESSAGE, MODULE, FILES from TELEMETRY where HASH='9';"),
            std::vector<std::string>{hostile + "|" + hostile + "|" + hostile});
  EXPECT_TRUE(m_db.IsEventKnown(8));
}

}  // namespace
}  // namespace Velqa::Tarvex
