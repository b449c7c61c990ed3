/*
 * Reads a classic event log newest first in fixed-size buffers and hands each record to the
 * callback. The first read seeks to the `start` record when one is given. Later reads carry on
 * backwards, in sequence, from where the last one stopped.
 */
#include "health/event_log_reader.h"

#include <cstring>
#include <system_error>
#include <vector>

#include "platform/core/last_error.h"

namespace Velqa::EventLog {
namespace {

constexpr DWORD kBufferSize = 0x80000;
constexpr DWORD kReadSize = 0x7FFFF;

[[noreturn]] void ThrowSystemError(DWORD code, const char* what) {
  throw std::system_error(static_cast<int>(code), Platform::Win32Category(), what);
}

}  // namespace

void ReadBackwards(const std::wstring& source, const RecordCallback& callback, std::optional<DWORD> start,
                   std::optional<DWORD> stop) {
  if (source.empty() || !callback) ThrowSystemError(ERROR_INVALID_PARAMETER, "ReadBackwards");
  const HANDLE log = OpenEventLogW(nullptr, source.c_str());
  if (!log) ThrowSystemError(GetLastError(), "OpenEventLogW");
  struct Closer {
    HANDLE log;
    ~Closer() { CloseEventLog(log); }
  } closer{log};
  bool seek = start.has_value();
  for (;;) {
    // Records are 4-byte aligned in the buffer; keep the storage aligned for them.
    std::vector<DWORD> storage(kBufferSize / sizeof(DWORD), 0);
    auto* buffer = reinterpret_cast<std::uint8_t*>(storage.data());
    DWORD read = 0, needed = 0;
    const DWORD flags = (seek ? EVENTLOG_SEEK_READ : EVENTLOG_SEQUENTIAL_READ) | EVENTLOG_BACKWARDS_READ;
    if (!ReadEventLogW(log, flags, seek ? *start : 0, buffer, kReadSize, &read, &needed)) {
      const DWORD error = GetLastError();
      // The end of the log ends the walk without an error.
      if (error == ERROR_HANDLE_EOF) return;
      ThrowSystemError(error, "ReadEventLogW");
    }
    seek = false;
    if (read == 0) return;
    for (DWORD at = 0; at + sizeof(Record) <= read;) {
      Record record;
      // The header is copied out so its Length can be checked before the record is used in place.
      std::memcpy(&record, buffer + at, sizeof record);
      // A record that claims more than the read gave ends this buffer too.
      if (record.Length < sizeof(Record) || record.Length > read - at) break;
      // With start 500 and stop 490, records 500 down to 491 reach the callback, and record 490
      // ends the walk.
      if (stop && record.RecordNumber <= *stop) return;
      if (!callback(*reinterpret_cast<const Record*>(buffer + at))) return;
      at += record.Length;
    }
  }
}

}  // namespace Velqa::EventLog
