// Event-log records as the classic reader hands them over, read back by the
// export: any bytes parse without reading outside the record, and the line
// of a parsed record holds its eight fields before the message.

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "telemetry/event_log_export.h"

TARVEX_FUZZ_TARGET(event_log_records) {
  using Velqa::Tarvex::EventLogRec;
  EventLogRec record(L"System");
  record.Parse(std::vector<BYTE>(data, data + size));
  const std::wstring line = record.ToCsvLine();
  FUZZ_CHECK(std::count(line.begin(), line.end(), L',') >= 7, "a line with fewer than eight fields");
  const std::wstring message = record.GetInsertionStrings();
  FUZZ_CHECK(message.empty() || message.size() >= 4, "a message without its separator");
  FUZZ_CHECK(line.size() >= message.size(), "a line shorter than its message");
  return 0;
}
