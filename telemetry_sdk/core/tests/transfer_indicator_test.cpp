/*
 * Tests TransferIndicator, which keeps per-kind sets of transfer times in milliseconds under the
 * JSON member "transfer_history", keyed "category/subcategory". The helpers round-trip the history
 * through rapidjson: Load reads a document, and Write emits the member into an open object. The
 * data-file tests use the ReportStoreTest fixture for its key and log. They check that the history
 * is saved encrypted on each successful transfer and loads back, and how it handles bad or foreign
 * files and parallel saves.
 */
#include "telemetry_sdk/core/transfer_indicator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "telemetry_sdk/core/tests/report_store.h"

namespace Velqa::Telemetry {
namespace {

void LoadHistoryText(TransferIndicator& indicator, const std::string& text) {
  rapidjson::Document document;
  document.Parse(text.c_str(), text.size());
  ASSERT_TRUE(document.IsObject()) << text;
  indicator.Load(document);
}

// Write adds members to an already open object, so an indicator with no history gives "{}".
std::string HistoryText(const TransferIndicator& indicator) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  indicator.Write(writer);
  writer.EndObject();
  return buffer.GetString();
}

TEST(TransferHistory, LoadKeepsValidKeysWithUsableTimes) {
  // Times form a set, so [2,1,2] becomes [1,2]. Keys without a slash and empty or non-array values
  // are dropped, and "04/03", like the repeated "4/3", does not replace the first value.
  // Subcategory 300 is kept as 44, which is 300 modulo 256, and only unsigned integers survive, up
  // to the 64-bit maximum.
  const struct {
    const char* text;
    std::string kept;
  } cases[] = {
      {R"({"transfer_history":{"5/1":[2,1,2],"x":[3],"3/2":[]}})", R"({"transfer_history":{"5/1":[1,2]}})"},
      {R"({"transfer_history":{"5/300":[7]}})", R"({"transfer_history":{"5/44":[7]}})"},
      {R"({"transfer_history":{"1/1":[-1,1.5,"2",null,18446744073709551615],"2/2":{"a":1},"7":[1]}})",
       R"({"transfer_history":{"1/1":[18446744073709551615]}})"},
      {R"({"transfer_history":{"4/3":[5],"4/3":[6],"04/03":[9]}})", R"({"transfer_history":{"4/3":[5]}})"},
      {R"({"transfer_history":[1]})", "{}"},
      {R"({"reports":{}})", "{}"},
  };
  for (const auto& c : cases) {
    TransferIndicator indicator;
    LoadHistoryText(indicator, c.text);
    EXPECT_EQ(HistoryText(indicator), c.kept) << c.text;
  }
}

TEST(TransferHistory, PruneDropsDayOldAndFutureTimes) {
  TransferIndicator indicator;
  const std::uint64_t now = NowMilliseconds();
  LoadHistoryText(indicator, R"({"transfer_history":{"5/1":[1,2],"1/1":[)" + std::to_string(now - 1000) + "," +
                                 std::to_string(now + 600000) + "," + std::to_string(now - kTransferHistorySpan - 1) +
                                 "]}}");
  // Four times go: 1 and 2 are far older than kTransferHistorySpan, one is ten minutes in the
  // future and one is just past the span. The emptied 5/1 key disappears, and a second prune
  // removes nothing.
  EXPECT_EQ(indicator.Prune(), 4u);
  const auto history = indicator.Snapshot();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history.at(ReportKey{1, 1}), std::set<std::uint64_t>{now - 1000});
  EXPECT_EQ(indicator.Prune(), 0u);
}

TEST(TransferHistory, SuccessfulTransfersAreRecordedOnce) {
  TransferIndicator indicator;
  indicator.OnUpdateIndicator({5, 1}, ErrorCode::ConnectError);
  EXPECT_TRUE(indicator.Snapshot().empty());
  indicator.OnUpdateIndicator({5, 1}, ErrorCode::Success);
  indicator.OnUpdateIndicator({5, 1}, ErrorCode::Success);
  // Only Success is recorded. Two quick successes may fall in the same millisecond and merge in
  // the set, hence 1 or 2.
  EXPECT_GE(indicator.Count({5, 1}), 1u);
  EXPECT_LE(indicator.Count({5, 1}), 2u);
  EXPECT_EQ(indicator.Count({5, 2}), 0u);
  ASSERT_TRUE(indicator.Newest({5, 1}).has_value());
  EXPECT_LE(NowMilliseconds() - *indicator.Newest({5, 1}), 60000u);
}

TEST(TransferHistory, RateAndIntervalWaits) {
  const std::uint64_t now = NowMilliseconds();
  auto ago = [now](std::uint64_t ms) { return std::to_string(now - ms); };
  const std::uint64_t hour = 3600000;
  const struct {
    std::string times;
    std::uint32_t limit;
    std::uint32_t interval;
    std::uint32_t count;
    std::int64_t rate;  // -1: nothing to wait for
    std::int64_t intervalWait;
  } cases[] = {
      {ago(5 * hour) + "," + ago(hour), 2, 0, 2, -1, -1},
      // Three in the last day against two: wait until the newest (position 2) is a day old.
      {ago(5 * hour) + "," + ago(3 * hour) + "," + ago(hour), 2, 0, 3, static_cast<std::int64_t>(23 * hour), -1},
      {ago(10000), 0, 60, 1, -1, 50000},
      {ago(61000), 0, 60, 1, -1, -1},
      {ago(10000), 0, 0, 1, -1, -1},
  };
  for (const auto& c : cases) {
    TransferIndicator indicator;
    LoadHistoryText(indicator, R"({"transfer_history":{"1/3":[)" + c.times + "]}}");
    std::int64_t rate = 0;
    std::int64_t interval = 0;
    EXPECT_EQ(indicator.GetTransferWaits({1, 3}, c.limit, c.interval, &rate, &interval), c.count) << c.times;
    // The time is read before the call, so a wait may be up to 5 s shorter than expected; -1
    // stands for kNothingToWait. With a 60 s interval and the last transfer 10 s ago the wait is
    // 50000 ms; at 61 s, or with interval 0, there is none.
    auto near = [](std::int64_t actual, std::int64_t expected) {
      if (expected < 0) return actual == kNothingToWait;
      return actual <= expected && actual > expected - 5000;
    };
    EXPECT_TRUE(near(rate, c.rate)) << c.times << ": " << rate;
    EXPECT_TRUE(near(interval, c.intervalWait)) << c.times << ": " << interval;
    // A kind with no history counts 0 and waits for nothing.
    EXPECT_EQ(indicator.GetTransferWaits({1, 2}, c.limit, c.interval, &rate, &interval), 0u);
    EXPECT_EQ(rate, kNothingToWait);
    EXPECT_EQ(interval, kNothingToWait);
  }
}

using LibraryDataFile = Testing::ReportStoreTest;

TEST_F(LibraryDataFile, SavedHistoryLoadsBackAndBadFilesAreHandled) {
  const std::wstring path = L"C:\\ProgramData\\Telemetry\\data";
  const std::filesystem::path host = WorkingFolder() / "data";
  auto encrypted = [](const std::string& plain) {
    std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(EncryptBuffer(bytes), ErrorCode::Success);
    return std::string(bytes.begin(), bytes.end());
  };

  // An empty history is "{}"; a transfer is saved at once.
  TransferIndicator first(path);
  first.SaveDataFile();
  EXPECT_EQ(Decrypted(host), "{}");
  first.OnUpdateIndicator({5, 1}, ErrorCode::Success);
  const std::string saved = Decrypted(host);
  // The file already holds the 5/1 entry right after the transfer, with no explicit save.
  EXPECT_EQ(saved.rfind(R"({"transfer_history":{"5/1":[)", 0), 0u) << saved;
  TransferIndicator second(path);
  second.LoadDataFile();
  EXPECT_EQ(second.Snapshot(), first.Snapshot());

  // The old "reports" member empties the report index; a bad key is skipped.
  WriteBytes(host, encrypted(R"({"reports":{},"transfer_history":{"5/1":[1,2],"x":[3],"3/2":[],"5/300":[4]}})"));
  bool emptied = false;
  TransferIndicator third(path);
  // The callback runs because of "reports". Of the bad keys, "x" and "3/2" are skipped and 5/300
  // becomes 5/44; the times 1, 2 and 4 are all old enough to be pruned.
  third.LoadDataFile([&] { emptied = true; });
  EXPECT_TRUE(emptied);
  const auto history = third.Snapshot();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history.at(ReportKey{5, 1}), (std::set<std::uint64_t>{1, 2}));
  EXPECT_EQ(history.at(ReportKey{5, 44}), std::set<std::uint64_t>{4});
  EXPECT_EQ(third.Prune(), 3u);

  // Not JSON: logged, the file stays.
  WriteBytes(host, encrypted("[1,2]"));
  TransferIndicator fourth(path);
  fourth.LoadDataFile();
  EXPECT_TRUE(fourth.Snapshot().empty());
  EXPECT_TRUE(std::filesystem::exists(host));
  // Decryption succeeds but the content is an array, so loading fails with IndexParseError and the
  // file is kept.
  EXPECT_TRUE(log.Contains("[e] [TelemetrySDK] Failed to load data file: IndexParseError"));

  // Written under another machine's key (two pieces, so no padding passes by chance): deleted.
  std::string times;
  for (int i = 0; i < 1500; ++i) times += (i ? "," : "") + std::to_string(1000000000000 + i);
  const std::string foreign = encrypted(R"({"transfer_history":{"5/1":[)" + times + "]}}");
  // Flipping one key byte makes the saved bytes fail to decrypt. The file is then deleted and a
  // warning is logged, and a second load error joins the earlier IndexParseError one, for 2 in
  // all.
  DataFileKey()[0] ^= 0xFF;
  WriteBytes(host, foreign);
  TransferIndicator fifth(path);
  fifth.LoadDataFile();
  EXPECT_TRUE(fifth.Snapshot().empty());
  EXPECT_FALSE(std::filesystem::exists(host));
  EXPECT_TRUE(log.Contains("[w] [TelemetrySDK] Failed to decrypt data file: Fail"));
  const auto lines = log.Messages();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("[e] [TelemetrySDK] Failed to load data file: ", 0) == 0; }),
            2);
}

TEST_F(LibraryDataFile, ConcurrentSavesNeverFail) {
  TransferIndicator indicator(L"C:\\ProgramData\\Telemetry\\data");
  std::vector<std::thread> threads;
  // Four threads record 25 successes each on their own kinds, 1/1 to 4/1, so saves overlap. No
  // save may log a failure, and a reread must equal the history in memory.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&indicator, t] {
      for (int i = 0; i < 25; ++i) indicator.OnUpdateIndicator({static_cast<std::uint32_t>(t + 1), 1}, ErrorCode::Success);
    });
  for (auto& thread : threads) thread.join();
  for (const auto& line : log.Messages()) EXPECT_EQ(line.find("Failed to save data file"), std::string::npos) << line;
  TransferIndicator reread(L"C:\\ProgramData\\Telemetry\\data");
  reread.LoadDataFile();
  EXPECT_EQ(reread.Snapshot(), indicator.Snapshot()) << "the last save holds the newest history";
}

}  // namespace
}  // namespace Velqa::Telemetry
