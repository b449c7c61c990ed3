/*
 * Tests the maintenance server's handling of the working directory C:\ProgramData\Telemetry. It
 * scans the directory into a ReportIndex keyed by category and subcategory, collects entries that
 * are not ready reports as strays, deletes entries older than fourteen days, and updates the index
 * when a submission ends. Each test writes its reports through the fixture, then calls the
 * server's scan, refresh, expiry and end-of-submit methods directly, because no timer runs a pass.
 * In the cases shown, the log file and the data file are neither strays nor expired.
 */
#include "telemetry_sdk/core/report_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cwctype>
#include <set>
#include <string>

#include "platform/files/file.h"
#include "telemetry_sdk/core/server.h"
#include "telemetry_sdk/core/tests/creation_time.h"
#include "telemetry_sdk/core/tests/report_store.h"

namespace Velqa::Telemetry {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kHour = 3600000;

// A maintenance server of its own over the report store's working directory;
// nothing arms its timer, so no pass runs.
class ReportIndexTest : public Testing::ReportStoreTest {
 protected:
  // A report of the kind with one item, handed over (ReadyAsync) unless `ready` is false.
  GUID MakeReport(std::int32_t category, std::uint32_t subcategory, bool ready = true) {
    TelemetryReport::Impl report(category, subcategory);
    const std::string text = R"({"n":1})";
    // The item is 7 bytes of JSON, which is the size a scan records for the report.
    EXPECT_EQ(report.AddData(text.data(), text.size(), 1, "n.json", nullptr, false, 0, 0), ErrorCode::Success);
    // Without MakeReady the folder is still writable, and a ready-only scan lists it as a stray.
    if (ready) EXPECT_EQ(report.MakeReady(ReportState::ReadyAsync), ErrorCode::Success);
    return report.id;
  }
  static std::wstring Name(const GUID& id) { return Utils::GuidToString(id); }
  // Sets the creation time of an entry of the working directory to `hours` ago.
  static void CreatedHoursAgo(const std::wstring& name, double hours) {
    Testing::SetCreatedHoursAgo(L"C:\\ProgramData\\Telemetry\\" + name, hours);
  }
  static std::set<std::wstring> Names(const std::vector<StrayEntry>& strays) {
    std::set<std::wstring> names;
    for (const auto& stray : strays) names.insert(stray.name);
    return names;
  }
  std::size_t LoggedStarting(const std::string& start) const {
    std::size_t count = 0;
    for (const auto& line : log.Messages()) count += line.rfind(start, 0) == 0 ? 1 : 0;
    return count;
  }

  // Its methods read and change the same working directory that the fixture's reports are written
  // into.
  TelemetryServer server;
};

TEST_F(ReportIndexTest, AScanIndexesReadyReportsAndCollectsEverythingElseButTheLogAndDataFile) {
  const GUID ready = MakeReport(5, 1);
  const GUID writable = MakeReport(3, 2, false);
  const GUID renamed = MakeReport(3, 2);
  // The third report's folder is renamed to lower case. A braced name and a name one character
  // short are made as empty folders, next to three plain files.
  std::wstring lower = Name(renamed);
  for (auto& c : lower) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  fs::rename(WorkingFolder() / Utils::ToNarrowString(Name(renamed)), WorkingFolder() / Utils::ToNarrowString(lower));
  const std::wstring braces = L"{" + Name(ready) + L"}";
  const std::wstring shortName = Name(ready).substr(1);
  for (const auto& folder : {braces, shortName}) fs::create_directories(WorkingFolder() / Utils::ToNarrowString(folder));
  for (const char* file : {"Qov.log", "DATA", "stray.tmp"}) WriteBytes(WorkingFolder() / file, "x");

  ReportIndex ready_only;
  std::vector<StrayEntry> strays;
  // With the last argument false only ready reports are indexed. The writable report, the two
  // malformed names and stray.tmp come back as strays, while Qov.log and DATA are not listed, so
  // the data file matches whatever its case.
  ASSERT_EQ(server.ScanWorkingDirectory(false, &ready_only, &strays, false), 0u);
  ASSERT_EQ(ready_only.size(), 2u);
  const ReportIndexRecord& record = ready_only[(ReportKey{5, 1})].reports.at(ready);
  EXPECT_EQ(record.state, ReportState::ReadyAsync);
  // The record's size is the 7 bytes of its one item, and its state is the one MakeReady set.
  EXPECT_EQ(record.size, 7);
  EXPECT_EQ(record.submissions, 1u);
  EXPECT_EQ(record.retryIn, kNothingToWait);
  EXPECT_GT(record.created, 0);
  EXPECT_EQ(ready_only[(ReportKey{3, 2})].reports.size(), 1u) << "a folder named in lower case is a report too";
  EXPECT_EQ(Names(strays), (std::set<std::wstring>{Name(writable), braces, shortName, L"stray.tmp"}));

  ReportIndex everything;
  // With the last argument true, reports in every state are indexed, so the writable report joins
  // its key; no strays are asked for here.
  ASSERT_EQ(server.ScanWorkingDirectory(false, &everything, nullptr, true), 0u);
  EXPECT_EQ(everything[(ReportKey{3, 2})].reports.size(), 2u) << "all states count";
  // IndexCopy returns the server's own index, which neither scan changed.
  EXPECT_TRUE(server.IndexCopy().empty()) << "a scan without update leaves the index alone";
}

// The creation times straddle the fourteen-day limit of 336 hours: 15 and 13 days for the reports,
// just over and half an hour under for the temporary files, and 15 days for the log and data file,
// which must survive anyway.
TEST_F(ReportIndexTest, ExpiryDeletesWhatIsFourteenDaysOldButNeverTheLogOrTheDataFile) {
  const GUID old = MakeReport(5, 1);
  const GUID young = MakeReport(5, 1);
  for (const char* file : {"Qov.log", "data", "old.tmp", "young.tmp"}) WriteBytes(WorkingFolder() / file, "x");
  CreatedHoursAgo(Name(old), 15 * 24);
  CreatedHoursAgo(Name(young), 13 * 24);
  CreatedHoursAgo(L"old.tmp", 14 * 24 + 0.01);
  CreatedHoursAgo(L"young.tmp", 14 * 24 - 0.5);
  CreatedHoursAgo(L"Qov.log", 15 * 24);
  CreatedHoursAgo(L"data", 15 * 24);

  ReportIndex index;
  std::vector<StrayEntry> strays;
  ASSERT_EQ(server.ScanWorkingDirectory(false, &index, &strays, false), 0u);
  std::size_t deleted = 0;
  server.DeleteExpired(index, strays, &deleted);
  // Only the old report and old.tmp go; the log line gives the age in hours, so 15 days reads
  // 360.0.
  EXPECT_EQ(deleted, 2u);
  EXPECT_FALSE(fs::exists(WorkingFolder() / Utils::ToNarrowString(Name(old))));
  EXPECT_EQ(LoggedStarting("[i] Deleted expired directory '" + Utils::ToNarrowString(Name(old)) + "', age 360.0"), 1u);
  EXPECT_FALSE(fs::exists(WorkingFolder() / "old.tmp"));
  for (const char* kept : {"Qov.log", "data", "young.tmp"}) EXPECT_TRUE(fs::exists(WorkingFolder() / kept)) << kept;
  EXPECT_TRUE(fs::exists(WorkingFolder() / Utils::ToNarrowString(Name(young))));
}

TEST_F(ReportIndexTest, EndOfSubmitKeepsRetriesAndRemovesWhatIsDone) {
  const GUID first = MakeReport(5, 1);
  const GUID second = MakeReport(5, 1);
  const GUID other = MakeReport(3, 2);
  ReportIndex index;
  // RefreshIndex rebuilds the given index from disk; both reports of key 5/1 are due at once.
  server.RefreshIndex(&index, nullptr);
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[(ReportKey{5, 1})].dueReports.size(), 2u);
  // Before any submission both reports count as elapsed and due, and the rates and the minimum
  // retry show -1; category 5 is logged by the name Reports.
  LogIndexStatistics(index, L"Submit");
  EXPECT_EQ(LoggedStarting("[i] [Submit] Found category Reports/1 having reports count = 2, to submit count = 0, "
                           "elapse count = 2, elapse rate = -1 ms, elapse int = -1 ms, min retry = -1 ms"),
            1u);

  // A connection failure: ten minutes until the next try; the folder stays.
  server.OnEndSubmit({5, 1}, first, ErrorCode::ConnectError, ReportState::ReadyAsync);
  // After the refresh the failed report is no longer due, and its remaining wait of just under
  // 600000 ms appears both in pendingDelays and in minRetry.
  server.RefreshIndex(&index, nullptr);
  const ReportIndexEntry& waiting = index[(ReportKey{5, 1})];
  EXPECT_EQ(waiting.dueReports.size(), 1u);
  EXPECT_EQ(waiting.dueReports.count(second), 1u);
  ASSERT_EQ(waiting.pendingDelays.size(), 1u);
  EXPECT_GT(*waiting.pendingDelays.begin(), 590000u);
  EXPECT_LE(*waiting.pendingDelays.begin(), 600000u);
  EXPECT_GT(waiting.minRetry, 590000);
  EXPECT_TRUE(fs::exists(WorkingFolder() / Utils::ToNarrowString(Name(first))));

  // Each outcome is applied in turn to the index the server now holds. Refusals for the daily
  // limit and the send interval keep the folder and the record for a later try, while a sampling
  // refusal and a success remove both.
  const struct {
    ReportKey key;
    GUID id;
    ErrorCode code;
    bool kept;
  } outcomes[] = {
      {{5, 1}, second, ErrorCode::ExceededMaxReportsPerDay, true},
      {{5, 1}, second, ErrorCode::ExceededSendInterval, true},
      {{5, 1}, second, ErrorCode::ExceededSampling, false},
      {{3, 2}, other, ErrorCode::Success, false},
  };
  for (const auto& outcome : outcomes) {
    SCOPED_TRACE(ErrorCodeName(outcome.code));
    server.OnEndSubmit(outcome.key, outcome.id, outcome.code, ReportState::ReadyAsync);
    EXPECT_EQ(fs::exists(WorkingFolder() / Utils::ToNarrowString(Name(outcome.id))), outcome.kept);
    const ReportIndex now = server.IndexCopy();
    const auto entry = now.find(outcome.key);
    EXPECT_EQ(entry != now.end() && entry->second.reports.count(outcome.id) == 1, outcome.kept);
  }
  EXPECT_EQ(server.IndexCopy().count((ReportKey{3, 2})), 0u) << "a key without reports leaves the index";
}

}  // namespace
}  // namespace Velqa::Telemetry
