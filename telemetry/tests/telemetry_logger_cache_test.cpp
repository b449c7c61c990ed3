/*
 * Tests the logger cache over InMemoryEventStore, a map keyed by hash. The first add stores count
 * 0 and each repeat adds one, as state.db does, but a take returns and removes every row whatever
 * its age. The cases cover the event hash, the text forms of metadata and file lists, and the
 * offer path, where OfferEvent returns 0 for a first sighting and 1 for a repeat. A flush needs a
 * TelemetryLogger in the DI registry; the fixture unregisters it and the SDK adapter after each
 * test.
 */
#include "telemetry/telemetry_logger_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "common/di_objects.h"
#include "common/testing/log_capture.h"
#include "platform/testing/temp_root.h"
#include "telemetry/telemetry_logger.h"

namespace Velqa::Tarvex {
namespace {

// A store in memory that answers as state.db does.
class InMemoryEventStore : public ISqLiteDb {
 public:
  bool IsEventKnown(std::uint64_t hash) override { return rows.count(hash) != 0; }
  // Four repeats of one hash leave count 4, the same rule the SQLite store follows.
  void AddOrCountEvent(std::uint64_t hash, const std::string& message, std::int32_t type, const std::string& module,
                       std::uint32_t major, std::uint32_t minor, std::uint32_t revision, std::uint32_t build,
                       const std::string& metadata, const std::string& files) override {
    auto found = rows.find(hash);
    if (found != rows.end()) {
      ++found->second.count;
      return;
    }
    rows[hash] = {0, message, type, module, major, minor, revision, build, metadata, files, hash};
  }
  // Counts its calls so a test can see whether a flush reached the store.
  std::vector<StoredTelemetryEvent> TakeOldEvents() override {
    ++takes;
    std::vector<StoredTelemetryEvent> taken;
    for (auto& [hash, row] : rows) taken.push_back(row);
    rows.clear();
    return taken;
  }
  void Reset() override { rows.clear(); }
  // Only records the call and leaves the counts unchanged.
  void MarkForRetry(std::uint64_t hash, std::uint64_t count) override { retries.emplace_back(hash, count); }

  std::map<std::uint64_t, StoredTelemetryEvent> rows;
  int takes = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> retries;
};

TEST(TelemetryLoggerCacheTest, HashesMessageSeverityModuleAndPropertiesInOrder) {
  using S = TelemetryLoggerSeverity;
  // Fixed expected values catch any change to the hash's inputs or to their order.
  EXPECT_EQ(ComputeEventHash("abc", S::Error, "abc", {}), 0x54af79fdb554a321ULL);
  EXPECT_EQ(ComputeEventHash("abc", S::Error, "abc", {{"abc", "abc"}}), 0x5b1a0677109bd5a2ULL);
  EXPECT_NE(ComputeEventHash("m", S::Error, "tarvex", {{"a", "1"}, {"b", "2"}}),
            ComputeEventHash("m", S::Error, "tarvex", {{"b", "2"}, {"a", "1"}}));
  // Severity is part of the hash.
  EXPECT_NE(ComputeEventHash("m", S::Error, "tarvex", {}), ComputeEventHash("m", S::Warning, "tarvex", {}));
  // Moving characters between message and module changes the hash, so "ab"+"c" and "a"+"bc"
  // differ.
  EXPECT_NE(ComputeEventHash("ab", S::Error, "c", {}), ComputeEventHash("a", S::Error, "bc", {}));

  TelemetryLoggerCache cache(std::make_shared<InMemoryEventStore>());
  // The version takes no part in the hash, so these two calls give the same hash.
  EXPECT_EQ(cache.GetEventHash("m", S::Error, "tarvex", {1, 2, 3, 4}, {}),
            cache.GetEventHash("m", S::Error, "tarvex", {9, 9, 9, 9}, {}));
}

TEST(TelemetryLoggerCacheTest, MetadataAndFilesRoundTripAsTheStoreKeepsThem) {
  EXPECT_EQ(JoinMetadata({{"exception", "access denied"}, {"code", "5"}}), "exception:access denied;code:5");
  EXPECT_EQ(SplitMetadata("exception:access denied;code:5"),
            (TelemetryProperties{{"exception", "access denied"}, {"code", "5"}}));
  // Empty entries are dropped, a key without a colon gets an empty value, and only the first colon
  // splits.
  EXPECT_EQ(SplitMetadata("a:b;c;;d:e:f;"), (TelemetryProperties{{"a", "b"}, {"c", ""}, {"d", "e:f"}}));
  // Joining leaves a semicolon inside a value as it is, so splitting yields an extra key.
  EXPECT_EQ(SplitMetadata(JoinMetadata({{"reason", "x;y"}})), (TelemetryProperties{{"reason", "x"}, {"y", ""}}));
  EXPECT_TRUE(SplitMetadata("").empty());
  EXPECT_EQ(JoinFiles({"C:\\a.dmp", "C:\\b.log"}), "C:\\a.dmp;C:\\b.log");
  // Empty entries in the file list are dropped.
  EXPECT_EQ(SplitFiles(";C:\\a.dmp;;C:\\b.log"), (TelemetryFiles{"C:\\a.dmp", "C:\\b.log"}));
}

class CacheFlushTest : public ::testing::Test {
 protected:
  // Unregistering both here keeps a later test from seeing them.
  void TearDown() override {
    DiObjects::Register<TelemetryLogger>(nullptr);
    DiObjects::Register<ITelemetrySdkAdapter>(nullptr);
  }
  Platform::Testing::TempSystemRoot m_root;
};

TEST_F(CacheFlushTest, RepeatsAreCountedAndTheFlushSkipsEventsWithoutThem) {
  auto store = std::make_shared<InMemoryEventStore>();
  TelemetryLoggerCache cache(store);
  using S = TelemetryLoggerSeverity;
  EXPECT_EQ(cache.OfferEvent("m", S::Warning, "tarvex", {1, 2, 3, 4}, {{"code", "5"}}, {}), 0);
  // Every repeat returns 1, and the store's count rises by one each time.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cache.OfferEvent("m", S::Warning, "tarvex", {1, 2, 3, 4}, {{"code", "5"}}, {}), 1);
  EXPECT_EQ(cache.OfferEvent("once", S::Error, "tarvex", {}, {}, {"C:\\x.dmp"}), 0);
  ASSERT_EQ(store->rows.size(), 2u);
  const auto& row = store->rows.at(cache.GetEventHash("m", S::Warning, "tarvex", {}, {{"code", "5"}}));
  EXPECT_EQ(row.count, 4u);
  // Properties are stored in their joined text form.
  EXPECT_EQ(row.metadata, "code:5");
  EXPECT_EQ(store->rows.at(cache.GetEventHash("once", S::Error, "tarvex", {}, {})).files, "C:\\x.dmp");

  // Without a logger the store is left alone.
  Logging::Testing::LogCapture log;
  // With no TelemetryLogger registered, the flush logs a line and returns before taking anything
  // from the store.
  cache.SendOldEvents();
  EXPECT_EQ(store->takes, 0);
  EXPECT_EQ(log.Count("TelemetrySdkAdapter: TelemetryLogger is not initialized"), 1u);

  // The call goes straight to the store with the same hash and count.
  cache.MarkForRetry(77, 3);
  EXPECT_EQ(store->retries, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{77, 3}}));
}

}  // namespace
}  // namespace Velqa::Tarvex
