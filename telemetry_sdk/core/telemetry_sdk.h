#pragma once
// The telemetry library's core while it is started: the transfer history, the
// settings script and the maintenance server, built in that order.

#include <memory>

#include "telemetry_sdk/core/process_state.h"
#include "telemetry_sdk/core/server.h"
#include "telemetry_sdk/core/telemetry_config.h"
#include "telemetry_sdk/core/transfer_indicator.h"

namespace Velqa::Telemetry {

class TelemetrySDK {
 public:
  TelemetrySDK();
  ~TelemetrySDK();
  TelemetrySDK(const TelemetrySDK&) = delete;
  TelemetrySDK& operator=(const TelemetrySDK&) = delete;

  TransferIndicator& Indicator() { return *m_indicator; }
  TelemetryServer& Server() { return *m_server; }
  // Shared: a user keeps it for the length of its call.
  std::shared_ptr<TelemetryConfig> Config() const { return m_config; }

 private:
  std::unique_ptr<TransferIndicator> m_indicator;
  std::shared_ptr<TelemetryConfig> m_config;
  std::unique_ptr<TelemetryServer> m_server;
};

// Submissions register while they run, so the stop can wait for them before it
// destroys the core they use. False once the stop event is set: the caller answers 3.
bool EnterSubmission();
void LeaveSubmission();
void WaitForSubmissions();

// The running core, or null while the library is stopped.
inline TelemetrySDK* Core() { return State().core.load(); }

}  // namespace Velqa::Telemetry
