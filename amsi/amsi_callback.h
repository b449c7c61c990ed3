#pragma once
// The one callback of the AMSI plug-in: scan notifications and results (user
// alerts, the daily quick-scan recommendation, the report to behaviour
// protection) and the plug-in's telemetry reports.

#include <cstdint>
#include <string>

#include "amsi/abi/amsi_abi.h"
#include "amsi/amsi_alert.h"
#include "netprotection/abi/telemetry_specs_abi.h"

namespace Velqa::Tarvex {

class AmsiEngine;

// 0 handled; 87 no method or no record; 120 unknown method; 1359 a failure;
// 6 while the engine is stopping the plug-in; else a system error's code.
std::uint32_t AmsiPluginCallback(void* unused, const char* method, const void* data, void* context);

// The alert a scan record describes (read field by field at its offsets).
AmsiAlert AlertFromScanRecord(const Amsi::AmsiScanRecord& record);
// The plug-in's behaviour report (the text of action (1, 460)) with the members
// behaviour protection reads; std::runtime_error for an empty or unparsable
// text, the JSON library's error for a text that is no object.
std::string EditSensorReport(const char* pluginText, const Amsi::AmsiScanRecord& record);
// True when the plug-in's data file name is its name of a memory buffer.
bool IsMemoryBufferName(const Amsi::AmsiScanRecord& record);
// True when the report was sent or telemetry is off; logs the outcome.
bool HandlePluginTelemetry(AmsiEngine& engine, const TelemetrySpecs::Report& spec);

}  // namespace Velqa::Tarvex
