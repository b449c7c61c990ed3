/*
 * Tests DeleteOverflowReports and the hourly overflow-check stamp on a library started by Init.
 * OverflowIndex builds a ReportIndex in which each report has a real, empty folder, so the tests
 * can see on disk which reports were deleted. SetLimits writes the three limits into the library's
 * config before a cleanup. Results are checked through the folders left, the index, the JSON
 * summary and the log.
 */
#include "telemetry_sdk/core/retention.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/registry/registry.h"
#include "telemetry_sdk/core/registry_names.h"
#include "telemetry_sdk/core/telemetry_sdk.h"
#include "telemetry_sdk/core/tests/started_library.h"

namespace Velqa::Telemetry {
namespace {

namespace fs = std::filesystem;
using Retention = Testing::StartedLibraryTest;

// The three limits SetLimits applies; the "no limits" case shows that a zero leaves that limit
// unapplied.
struct Limits {
  std::uint64_t perCategory;
  std::uint64_t totalCount;
  std::uint64_t totalSize;
};

// An index of reports whose folders exist, 10 bytes each; the n-th report made is the n-th oldest.
class OverflowIndex {
 public:
  explicit OverflowIndex(const fs::path& workingFolder) : m_folder(workingFolder) {}
  // Each record is 10 bytes, and its created time is 1000000 plus the count made so far, so
  // order[i] is the i-th oldest across all keys.
  GUID Add(const ReportKey& key) {
    ReportIndexRecord record;
    record.id = Utils::GenerateGuid();
    record.category = static_cast<std::int32_t>(key.category);
    record.subcategory = key.subcategory;
    record.created = 1000000 + static_cast<std::int64_t>(m_made++);
    record.size = 10;
    fs::create_directories(m_folder / Utils::ToNarrowString(Utils::GuidToString(record.id)));
    index[key].reports[record.id] = record;
    order.push_back(record.id);
    return record.id;
  }
  bool OnDisk(const GUID& id) const { return fs::exists(m_folder / Utils::ToNarrowString(Utils::GuidToString(id))); }

  ReportIndex index;
  std::vector<GUID> order;

 private:
  fs::path m_folder;
  std::size_t m_made = 0;
};

void SetLimits(const Limits& limits) {
  const auto config = Core()->Config();
  config->maxPendingReportsPerCategory = limits.perCategory;
  config->maxTotalPendingReports = limits.totalCount;
  config->maxTotalPendingSizeBytes = limits.totalSize;
}

TEST_F(Retention, ThePerCategoryLimitDeletesTheOldestAndSummarisesInMemberOrder) {
  ASSERT_EQ(Init(&config), ErrorCode::Success);
  OverflowIndex made(WorkingFolder());
  for (int i = 0; i < 503; ++i) made.Add({5, 1});
  made.Add({3, 2});
  std::string summary;
  // Default limits apply here: 503 reports of 5/1 against a limit of 500 lose their 3 oldest, 30
  // bytes, and the one 3/2 report is kept. The summary's members must appear in exactly this
  // order.
  ASSERT_EQ(DeleteOverflowReports(made.index, summary), 0u);
  EXPECT_EQ(summary,
            R"({"version":1,"module_name":"telemetry","module_version":"1.0.2609.2318","reason":"Overflow reports )"
            R"(cleanup","count":3,"type":3,"extra":{"deletedPerCategory":3,"deletedForTotalLimits":0,)"
            R"("bytesReclaimed":30,"exceededTotalCount":false,"exceededTotalSize":false,"topOffendingCategory":"5-1",)"
            R"("topOffendingDeleted":3,"limits":{"maxPerCategory":500,"maxTotalReports":5000,)"
            R"("maxTotalSizeBytes":1073741824}}})");
  // The first three made are gone from disk, and the fourth, now the oldest 5/1, remains.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(made.OnDisk(made.order[i]), i >= 3) << i;
  EXPECT_EQ(made.index[(ReportKey{5, 1})].reports.size(), 500u);
  EXPECT_EQ(CountStarting("[w] [Overflow] Category 5/1 has 503 reports (limit 500), removing 3 oldest"), 1u);
  EXPECT_EQ(CountStarting("[i] [Overflow] Cleanup complete: 3 deleted, 30 bytes reclaimed"), 1u);
}

TEST_F(Retention, TotalLimitsDeleteTheOldestOfAllKeys) {
  ASSERT_EQ(Init(&config), ErrorCode::Success);
  const struct {
    const char* name;
    Limits limits;
    std::size_t deleted;  // the oldest this many go
    const char* exceeded;
  } cases[] = {
      {"no limits", {0, 0, 0}, 0, ""},
      {"count", {0, 5, 0}, 2, R"("exceededTotalCount":true,"exceededTotalSize":false)"},
      {"size", {0, 0, 45}, 3, R"("exceededTotalCount":false,"exceededTotalSize":true)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLimits(c.limits);
    OverflowIndex made(WorkingFolder());
    // Seven reports alternate between 3/2 and 5/1, 70 bytes in all. A count limit of 5 removes the
    // 2 oldest, and a size limit of 45 removes 3, leaving 40 bytes. The per-category limit is 0,
    // so the top offender stays "0-0" with 0 deleted.
    for (int i = 0; i < 7; ++i) made.Add(i % 2 ? ReportKey{5, 1} : ReportKey{3, 2});
    std::string summary;
    ASSERT_EQ(DeleteOverflowReports(made.index, summary), 0u);
    for (std::size_t i = 0; i < made.order.size(); ++i) EXPECT_EQ(made.OnDisk(made.order[i]), i >= c.deleted) << i;
    // With nothing deleted, no summary is written.
    if (c.deleted == 0) {
      EXPECT_TRUE(summary.empty());
      continue;
    }
    EXPECT_NE(summary.find(R"("deletedPerCategory":0,"deletedForTotalLimits":)" + std::to_string(c.deleted)),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find(c.exceeded), std::string::npos) << summary;
    EXPECT_NE(summary.find(R"("topOffendingCategory":"0-0","topOffendingDeleted":0)"), std::string::npos) << summary;
  }
}

TEST_F(Retention, TheTimeStampAllowsOneCheckAnHour) {
  ASSERT_EQ(Init(&config), ErrorCode::Success);
  // A check is allowed while no stamp is stored and refused right after StoreOverflowTimestamp.
  EXPECT_TRUE(ShouldCheckOverflow()) << "no stamp yet";
  StoreOverflowTimestamp();
  EXPECT_FALSE(ShouldCheckOverflow());

  const struct {
    std::int64_t age;  // ms before now; negative: in the future
    bool allowed;
    const char* line;
  } cases[] = {
      {30 * 60000, false, "[i] [Overflow] Skipping overflow check, last report sent 180"},
      {-60000, false, "[i] [Overflow] Skipping overflow check, last report sent 0 ms ago (interval 3600000 ms)."},
      {2 * 3600000, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, kTelemetryKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Writing the stamp directly sets its age. 30 minutes is 1800000 ms, hence the logged "180"; a
    // stamp a minute in the future is logged as 0 ms ago and still skips; two hours passes the
    // 3600000 ms interval.
    const std::uint64_t stamp = NowMilliseconds() - c.age;
    ASSERT_EQ(RegSetValueExW(key, kOverflowTimeValue, 0, REG_QWORD, reinterpret_cast<const BYTE*>(&stamp),
                             sizeof stamp),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(ShouldCheckOverflow(), c.allowed);
    if (c.line) EXPECT_EQ(CountStarting(c.line), 1u);
  }
}

}  // namespace
}  // namespace Velqa::Telemetry
