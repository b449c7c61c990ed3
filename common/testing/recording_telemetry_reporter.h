/*
 * Each call becomes a Report whose kind tells an error from a warning and records whether logs
 * were attached; Reports returns a copy under the lock. Setting fails makes every call throw
 * before anything is recorded, which lets a test check that senders go on after a failing
 * reporter.
 */
#pragma once
// A telemetry reporter that keeps what it is given, from any thread.

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/telemetry_reporter.h"

namespace Velqa::Testing {

struct Report {
  std::string kind;  // "error", "warning" or "warning+logs"
  std::string message;
  TelemetryProperties properties;
  // Defaulted equality lets a test compare whole report lists with EXPECT_EQ.
  bool operator==(const Report&) const = default;
};

class RecordingReporter : public ITelemetryReporter {
 public:
  void ReportError(const std::string& message, const TelemetryProperties& properties) override {
    Add({"error", message, properties});
  }
  void ReportWarning(const std::string& message, const TelemetryProperties& properties, bool attachLogs) override {
    Add({attachLogs ? "warning+logs" : "warning", message, properties});
  }
  std::vector<Report> Reports() const {
    std::lock_guard lock(m_mutex);
    return m_reports;
  }

  bool fails = false;

 private:
  void Add(Report report) {
    if (fails) throw std::runtime_error("offline");
    std::lock_guard lock(m_mutex);
    m_reports.push_back(std::move(report));
  }

  mutable std::mutex m_mutex;
  std::vector<Report> m_reports;
};

}  // namespace Velqa::Testing
