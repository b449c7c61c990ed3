#include "telemetry_sdk/core/process_state.h"
#include "telemetry_sdk/core/report.h"
#include "telemetry_sdk/core/utils.h"

namespace Velqa::Telemetry {

ErrorCode TelemetryReport::Impl::SubmitAsync() {
  Utils::MutexHold library(State().localMutex);
  if (State().started != 2) return ErrorCode::NotInitialized;
  return MakeReady(ReportState::ReadyAsync);
}

ErrorCode TelemetryReport::Impl::InternalSync(HANDLE, std::uint32_t timeout) {
  manifest.timeout = timeout;
  if (const ErrorCode ready = MakeReady(ReportState::ReadySync); ready != ErrorCode::Success) return ready;
  return ErrorCode::SubmitSyncError;
}

}  // namespace Velqa::Telemetry
