#pragma once
// Start and stop of the telemetry library. The service's telemetry starts it
// once with a configuration record and stops it when it ends; a stopped library
// can be started again.

#include "telemetry_sdk/core/error_code.h"
#include "telemetry_sdk/core/process_state.h"

namespace Velqa::Telemetry {

// 0; 2 when already started; 3 when a start step failed. Throws only when the
// once-per-process OpenSSL start fails. Registers the report factory of
// common/telemetry_report.h, so reports made through it reach the library.
ErrorCode Init(const InitConfig* config);
// 0 after a stop; 2 when the library was not started (nothing happens then).
ErrorCode Uninit();
// The CA bundle the transfers verify servers with, read on first use.
const CaBlob& GetCaBundle();

}  // namespace Velqa::Telemetry
