#pragma once
// The telemetry library's report: the public object holds one implementation,
// which keeps the report's folder under the working directory.

namespace Velqa::Telemetry {

class TelemetryReport {
 public:
  class Impl;
};

}  // namespace Velqa::Telemetry
