#pragma once
// The events a trace session's file holds, as a reader of the file counts them.

#include <cstdint>
#include <string>

#include "platform/tracing/event_trace.h"

namespace Platform::Testing {

inline std::uint64_t CountTraceEvents(const std::wstring& path) {
  std::uint64_t count = 0;
  std::wstring name = path;
  EVENT_TRACE_LOGFILEW logfile{};
  logfile.LogFileName = name.data();
  logfile.ProcessTraceMode = PROCESS_TRACE_MODE_EVENT_RECORD;
  logfile.EventRecordCallback = [](PEVENT_RECORD record) { ++*static_cast<std::uint64_t*>(record->UserContext); };
  logfile.Context = &count;
  TRACEHANDLE handle = OpenTraceW(&logfile);
  if (handle == INVALID_PROCESSTRACE_HANDLE) return 0;
  ProcessTrace(&handle, 1, nullptr, nullptr);
  CloseTrace(handle);
  return count;
}

}  // namespace Platform::Testing
