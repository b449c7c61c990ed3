/*
 * Checks that the free ReportTelemetry functions pass each report, in order, to the
 * ITelemetryReporter registered in DiObjects. Without one, or with one that fails, nothing is
 * recorded and no error reaches the caller.
 */
#include "common/telemetry_reporter.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "common/di_objects.h"
#include "common/testing/recording_telemetry_reporter.h"

namespace Velqa {
namespace {

using Testing::RecordingReporter;
using Testing::Report;

class TelemetryReporterTest : public ::testing::Test {
 protected:
  ~TelemetryReporterTest() override { Tarvex::DiObjects::Clear(); }

  void SendAll() {
    ReportTelemetryError("Error starting service", {{"code", "5"}, {"phase", "40011"}});
    ReportTelemetryWarning("Unable to start pipe server in a timely manner");
    // The plain warning is recorded as "warning+logs" and this one as "warning", so the two kinds
    // can be told apart.
    ReportTelemetryWarningWithoutLogs("quiet", {{"a", "b"}});
  }
};

TEST_F(TelemetryReporterTest, ReportsReachTheRegisteredReporterInOrder) {
  auto reporter = std::make_shared<RecordingReporter>();
  Tarvex::DiObjects::Register<ITelemetryReporter>(reporter);
  SendAll();
  const std::vector<Report> expected = {
      {"error", "Error starting service", {{"code", "5"}, {"phase", "40011"}}},
      {"warning+logs", "Unable to start pipe server in a timely manner", {}},
      {"warning", "quiet", {{"a", "b"}}},
  };
  EXPECT_EQ(reporter->Reports(), expected);
}

TEST_F(TelemetryReporterTest, WithoutAWorkingReporterReportsAreDropped) {
  // Must not throw while no reporter is registered.
  SendAll();  // nothing registered
  auto reporter = std::make_shared<RecordingReporter>();
  reporter->fails = true;
  Tarvex::DiObjects::Register<ITelemetryReporter>(reporter);
  SendAll();
  EXPECT_TRUE(reporter->Reports().empty());
}

}  // namespace
}  // namespace Velqa
