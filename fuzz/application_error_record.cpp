// A classic event-log record from the Application log: its offsets, counts and
// texts come from the log file. The parser reads only within the record's
// Length, which the reader has checked against what it read.

#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "health/crash_reports.h"

TARVEX_FUZZ_TARGET(application_error_record) {
  if (size < sizeof(EVENTLOGRECORD)) return 0;
  // Exactly the record's bytes, in an aligned block the size of its Length.
  EVENTLOGRECORD head;
  std::memcpy(&head, data, sizeof head);
  head.Length = static_cast<DWORD>(std::min<std::size_t>(std::max<DWORD>(head.Length, sizeof head), size));
  std::vector<DWORD> storage((head.Length + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
  std::memcpy(storage.data(), data, head.Length);
  std::memcpy(storage.data(), &head, sizeof head);
  try {
    const auto error = Velqa::Health::AppDumps::ParseApplicationError(*reinterpret_cast<EVENTLOGRECORD*>(storage.data()));
    FUZZ_CHECK(error.appName.size() * sizeof(wchar_t) < head.Length, "a string longer than the record");
  } catch (const std::exception&) {
  }
  return 0;
}
