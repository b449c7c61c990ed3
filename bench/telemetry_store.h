#pragma once
// The telemetry library's state as the report store needs it, without a start:
// the working directory C:\ProgramData\Telemetry, its mutexes, a fixed data-file
// key and the started mark. For benchmarks inside a TempSystemRoot.

#include <cstdint>

#include "telemetry_sdk/core/crypto.h"
#include "telemetry_sdk/core/process_state.h"

namespace Bench {

inline void PrepareTelemetryStore() {
  Velqa::Telemetry::SetWorkingDirectory(L"C:\\ProgramData\\Telemetry");
  Velqa::Telemetry::CreateGlobalMutex();
  auto& key = Velqa::Telemetry::DataFileKey();
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 5);
  Velqa::Telemetry::State().started = 2;
}

}  // namespace Bench
