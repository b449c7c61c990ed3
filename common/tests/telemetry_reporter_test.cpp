#include "common/telemetry_reporter.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "common/di_objects.h"

namespace Velqa {
namespace {

struct Report {
  std::string kind;
  std::string message;
  TelemetryProperties properties;
  bool operator==(const Report&) const = default;
};

class RecordingReporter : public ITelemetryReporter {
 public:
  void ReportError(const std::string& message, const TelemetryProperties& properties) override {
    if (fails) throw std::runtime_error("offline");
    reports.push_back({"error", message, properties});
  }
  void ReportWarning(const std::string& message, const TelemetryProperties& properties, bool attachLogs) override {
    if (fails) throw std::runtime_error("offline");
    reports.push_back({attachLogs ? "warning+logs" : "warning", message, properties});
  }
  bool fails = false;
  std::vector<Report> reports;
};

class TelemetryReporterTest : public ::testing::Test {
 protected:
  ~TelemetryReporterTest() override { Tarvex::DiObjects::Clear(); }

  void SendAll() {
    ReportTelemetryError("Error starting service", {{"code", "5"}, {"phase", "40011"}});
    ReportTelemetryWarning("Unable to start pipe server in a timely manner");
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
  EXPECT_EQ(reporter->reports, expected);
}

TEST_F(TelemetryReporterTest, WithoutAWorkingReporterReportsAreDropped) {
  SendAll();  // nothing registered
  auto reporter = std::make_shared<RecordingReporter>();
  reporter->fails = true;
  Tarvex::DiObjects::Register<ITelemetryReporter>(reporter);
  SendAll();
  EXPECT_TRUE(reporter->reports.empty());
}

}  // namespace
}  // namespace Velqa
