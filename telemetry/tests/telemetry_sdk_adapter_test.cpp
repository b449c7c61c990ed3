/*
 * Checks that TelemetrySdkAdapter passes data and archive attachments and the synchronous submit
 * through to the report, and returns the report's own answer each time. A recording factory set to
 * answer 5 captures every argument, the defaults the adapter fills in for a data attachment, and
 * the 120000 ms timeout it gives to SubmitSync.
 */
#include "telemetry/telemetry_sdk_adapter.h"

#include <gtest/gtest.h>

#include "common/testing/recording_telemetry_report.h"

namespace Velqa::Tarvex {
namespace {

TEST(TelemetrySdkAdapterTest, PassesTheReportsArgumentsAndTheLibrarysAnswers) {
  Velqa::Testing::RecordingReportFactory factory;
  factory.answer = 5;
  auto report = factory.Create(5, 1);
  TelemetrySdkAdapter adapter;
  EXPECT_EQ(adapter.AddData(*report, R"({"version":1})", "tvx_error.json"), 5);
  EXPECT_EQ(adapter.AddArchiveSource(*report, "logs.tar.zst", L"C:\\logs\\TarvexService.log", L"TarvexService.log", 3,
                                     true, 1234),
            5);
  EXPECT_EQ(adapter.SubmitSync(*report), 5);
  const auto recorded = factory.Reports().at(0);
  ASSERT_EQ(recorded.attachments.size(), 2u);
  const auto& data = recorded.attachments[0];
  EXPECT_EQ(data.how, "data");
  EXPECT_EQ(data.name, "tvx_error.json");
  EXPECT_EQ(data.content, R"({"version":1})");
  // AddData is given no kind, anonymisation, truncation or timeout, so these values are what the
  // adapter itself fills in for data.
  EXPECT_EQ(data.kind, 1);
  EXPECT_TRUE(data.anonymise);
  EXPECT_EQ(data.truncateBytes, 0u);
  EXPECT_EQ(data.timeoutMs, 0u);
  const auto& file = recorded.attachments[1];
  EXPECT_EQ(file.archive, "logs.tar.zst");
  EXPECT_EQ(file.path, L"C:\\logs\\TarvexService.log");
  EXPECT_EQ(file.entry, L"TarvexService.log");
  EXPECT_EQ(file.kind, 3);
  EXPECT_TRUE(file.anonymise);
  EXPECT_EQ(file.truncateBytes, 1234u);
  EXPECT_EQ(recorded.syncTimeoutMs, std::optional<std::uint32_t>(120000));
}

}  // namespace
}  // namespace Velqa::Tarvex
