/*
 * Checks that TelemetryReport passes each operation to a report made by the registered
 * ITelemetryReportFactory and returns that report's answer, or kReportNotInitialized when no
 * factory is registered. The recording factory keeps what each report received and whether it was
 * destroyed, so the test can inspect a report after its TelemetryReport has left scope.
 */
#include "common/telemetry_report.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/di_objects.h"
#include "common/testing/recording_telemetry_report.h"

namespace Velqa::Telemetry {
namespace {

using Testing::RecordingReportFactory;

class TelemetryReportTest : public ::testing::Test {
 protected:
  // Clears every registration after each test, so a factory from one test cannot serve the next.
  ~TelemetryReportTest() override { Tarvex::DiObjects::Clear(); }
};

std::int32_t SumOfAllOperations(TelemetryReport& report) {
  const std::string text = "{}";
  // Sums the answers of all five operations, so with one fixed answer A the result is 5 × A; any
  // single different answer changes the sum.
  return report.AddData(text.data(), text.size(), 1, "ActivityJson", nullptr, false, 0, 0) +
         report.AddFile(L"/tmp/x", 4, nullptr, false, 0, 0) +
         report.AddArchiveSource(L"/tmp/a.log", "Logs.7z", L"a.log", 3, true, 1024, 0) + report.SubmitAsync() +
         report.InternalSync(nullptr, 120000);
}

TEST_F(TelemetryReportTest, WithoutAFactoryEveryOperationAnswersNotInitialized) {
  TelemetryReport report(3, 3);
  EXPECT_EQ(SumOfAllOperations(report), 5 * kReportNotInitialized);
}

TEST_F(TelemetryReportTest, OperationsReachTheFactorysReportWhichIsFreedWithIt) {
  auto factory = std::make_shared<RecordingReportFactory>();
  factory->answer = kReportSubmitSyncTimeout;
  Tarvex::DiObjects::Register<ITelemetryReportFactory>(factory);
  {
    // The factory's report exists while this object lives and is destroyed when it leaves the
    // block, as the checks inside and after the block show.
    TelemetryReport report(3, 7);
    EXPECT_EQ(SumOfAllOperations(report), 5 * kReportSubmitSyncTimeout);
    ASSERT_EQ(factory->Reports().size(), 1u);
    EXPECT_FALSE(factory->Reports()[0].destroyed);
  }
  const auto recorded = factory->Reports().at(0);
  EXPECT_TRUE(recorded.destroyed);
  EXPECT_EQ(recorded.category, 3u);
  EXPECT_EQ(recorded.subcategory, 7u);
  ASSERT_EQ(recorded.attachments.size(), 3u);
  EXPECT_EQ(recorded.attachments[0].content, "{}");
  EXPECT_EQ(recorded.attachments[0].name, "ActivityJson");
  EXPECT_EQ(recorded.attachments[1].path, L"/tmp/x");
  EXPECT_EQ(recorded.attachments[2].archive, "Logs.7z");
  EXPECT_EQ(recorded.attachments[2].entry, L"a.log");
  EXPECT_EQ(recorded.attachments[2].truncateBytes, 1024u);
  EXPECT_TRUE(recorded.attachments[2].anonymise);
  EXPECT_EQ(recorded.syncTimeoutMs, 120000u);
  EXPECT_TRUE(recorded.submittedAsync);
}

}  // namespace
}  // namespace Velqa::Telemetry
