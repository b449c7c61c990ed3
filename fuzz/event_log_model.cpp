// The event log of the machine as a channel's file holds it: whatever
// "eventlog/<channel>.json" says, a query never fails loudly, hands out no more
// events than the log holds, and every event renders and formats or refuses
// with the documented errors. The classic reader hands out each event once as
// a whole record whose length, offsets and texts lie inside what it wrote.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "platform/testing/temp_root.h"
#include "platform/tracing/event_log.h"

TARVEX_FUZZ_TARGET(event_log_model) {
  static Platform::Testing::TempSystemRoot root;
  // The input replaces the channel file on every run, since the stream opens with trunc.
  std::ofstream(root.Path() / "eventlog" / "Application.json", std::ios::binary | std::ios::trunc)
      << Fuzz::Text(data, size);
  // held is the event count the model reads from the file. It is the upper bound for the query
  // below and the exact count the classic reader must hand out.
  const size_t held = Platform::EventLog::ReadEvents("Application").size();
  // The filter admits levels 1 to 4 and any time from 1601 on, so it should pass every held event
  // whose level lies in that range.
  EVT_HANDLE query = EvtQuery(
      nullptr, L"Application",
      L"*[System[(Level=1 or Level=2 or Level=3 or Level=4) and TimeCreated[@SystemTime >= '1601-01-01T00:00:00Z']]]",
      EvtQueryChannelPath | EvtQueryReverseDirection);
  FUZZ_CHECK(query != nullptr, "a channel with a log file could not be queried");
  EVT_HANDLE context = EvtCreateRenderContext(0, nullptr, EvtRenderContextSystem);
  EVT_HANDLE event = nullptr;
  DWORD returned = 0;
  size_t seen = 0;
  while (EvtNext(query, 1, &event, INFINITE, 0, &returned)) {
    ++seen;
    DWORD used = 0, count = 0;
    // A render with a zero-sized buffer must fail with ERROR_INSUFFICIENT_BUFFER and report the
    // size in used. The second render then gets a buffer of exactly that size.
    FUZZ_CHECK(!EvtRender(context, event, EvtRenderEventValues, 0, nullptr, &used, &count) &&
                   GetLastError() == ERROR_INSUFFICIENT_BUFFER,
               "the size query of a rendering");
    std::vector<unsigned char> buffer(used);
    FUZZ_CHECK(EvtRender(context, event, EvtRenderEventValues, used, buffer.data(), &used, &count),
               "a rendering into a buffer of the answered size");
    DWORD characters = 0;
    // A size query for the message must either succeed at once or fail with one of the two listed
    // errors. Only ERROR_INSUFFICIENT_BUFFER leads to a second call with the answered character
    // count.
    if (!EvtFormatMessage(nullptr, event, 0, 0, nullptr, EvtFormatMessageEvent, 0, nullptr, &characters)) {
      const DWORD error = GetLastError();
      FUZZ_CHECK(error == ERROR_INSUFFICIENT_BUFFER || error == ERROR_EVT_MESSAGE_NOT_FOUND, "a message error");
      if (error == ERROR_INSUFFICIENT_BUFFER) {
        std::wstring message(characters, L'\0');
        FUZZ_CHECK(EvtFormatMessage(nullptr, event, 0, 0, nullptr, EvtFormatMessageEvent, characters,
                                    message.data(), &characters),
                   "a message into a buffer of the answered size");
      }
    }
    // Each event handle is closed inside the loop, so a long log does not hold its handles open.
    EvtClose(event);
  }
  FUZZ_CHECK(seen <= held, "more events than the log holds");
  EvtClose(context);
  EvtClose(query);

  HANDLE log = OpenEventLogW(nullptr, L"Application");
  FUZZ_CHECK(log != nullptr, "the classic reader could not open the log");
  // The buffer starts at the size of one header. When a read answers ERROR_INSUFFICIENT_BUFFER,
  // the buffer grows to needed and the loop tries again.
  std::vector<BYTE> buffer(sizeof(EVENTLOGRECORD));
  size_t records = 0;
  for (;;) {
    DWORD read = 0, needed = 0;
    const DWORD flags = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ;
    if (!ReadEventLogW(log, flags, 0, buffer.data(), static_cast<DWORD>(buffer.size()), &read, &needed)) {
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
      // If needed did not exceed the current size, the resize would not grow the buffer and the
      // loop would retry forever.
      FUZZ_CHECK(needed > buffer.size(), "a size answer that does not grow the buffer");
      buffer.resize(needed);
      continue;
    }
    EVENTLOGRECORD header;
    FUZZ_CHECK(read >= sizeof header && read <= buffer.size(), "a record read outside the buffer");
    // memcpy reads the header without assuming that the byte buffer is aligned for EVENTLOGRECORD.
    std::memcpy(&header, buffer.data(), sizeof header);
    FUZZ_CHECK(header.Length == read && header.StringOffset <= read && header.DataOffset <= read,
               "a record whose length or offsets leave it");
    ++records;
  }
  // The loop leaves only on an error other than ERROR_INSUFFICIENT_BUFFER, and that error must be
  // ERROR_HANDLE_EOF.
  FUZZ_CHECK(GetLastError() == ERROR_HANDLE_EOF, "the classic read ended other than at the end");
  // Every held event must come back once: no more, no fewer.
  FUZZ_CHECK(records == held, "the classic reader did not hand out each event once");
  CloseEventLog(log);
  return 0;
}
