#pragma once
// What the service log gets around a start for support: the loaded file-system
// filters at every start, and after a failed start the executables and
// libraries beside the program and in the engine core folder and the recent
// errors and warnings of the System and Application event logs.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/tracing/event_log.h"

namespace Velqa::Tarvex {

struct EventSummaryRecord {
  std::string time;  // local time, "YYYY-MM-DD hh:mm:ss.mmm"
  std::uint32_t processId = 0;
  std::uint8_t level = 0;
  std::string message;
};

// Units of 100 ns, as the event log counts time.
using EventLogDuration = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;

// A line feed, then "  NAME(padded to 25)ALTITUDE\n" per filter; a failure
// appends its text to what was listed so far.
std::string GetLoadedMinifilters();

// Logs every ".exe" and ".dll" directly in the folder with version and SHA-256.
void LogBinaryFileDiagnostics(const std::wstring& folder);

// Logs the errors and warnings of the last 48 hours of an event log, at most 100.
void LogSystemEventLogErrors(const std::string& eventLogName);

// The newest first; an empty list when the log cannot be queried. The look-back
// is never shorter than 5 seconds.
std::vector<EventSummaryRecord> GetErrorAndWarningEvents(const std::wstring& eventLogName, std::size_t maximum,
                                                         EventLogDuration lookBack);

// Reads up to `maximum` events of the query. Takes over both handles (the
// publisher may be null) and closes them before it returns. A message that
// does not convert to UTF-8 throws ConversionException.
std::vector<EventSummaryRecord> RenderEventRecords(EVT_HANDLE query, EVT_HANDLE publisher, std::size_t maximum);

// Both folder listings and both event logs, as a failed start logs them.
void LogStartFailureDiagnostics();

}  // namespace Velqa::Tarvex
