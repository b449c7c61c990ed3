#pragma once
// Classic (message-based) event tracing. A trace session of the machine enables a
// provider by its control GUID with a level and flags; the session's settings live
// in "etw/sessions" under the system root, so a controller in any process reaches
// every registered provider (a watcher thread delivers the change, as Windows calls
// the control callback on a thread of its own). Trace messages of an enabled
// provider are appended to "etw/{GUID}.log", one JSON record a line.

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/core/last_error.h"

using TRACEHANDLE = ULONG64;
using PTRACEHANDLE = TRACEHANDLE*;
using LPCGUID = const GUID*;
using LPGUID = GUID*;

enum WMIDPREQUESTCODE {
  WMI_GET_ALL_DATA = 0,
  WMI_GET_SINGLE_INSTANCE = 1,
  WMI_SET_SINGLE_INSTANCE = 2,
  WMI_SET_SINGLE_ITEM = 3,
  WMI_ENABLE_EVENTS = 4,
  WMI_DISABLE_EVENTS = 5,
  WMI_ENABLE_COLLECTION = 6,
  WMI_DISABLE_COLLECTION = 7,
  WMI_REGINFO = 8,
  WMI_EXECUTE_METHOD = 9,
};

using WMIDPREQUEST = ULONG(WINAPI*)(WMIDPREQUESTCODE requestCode, PVOID requestContext, ULONG* bufferSize,
                                    PVOID buffer);

struct TRACE_GUID_REGISTRATION {
  LPCGUID Guid;
  HANDLE RegHandle;
};
using PTRACE_GUID_REGISTRATION = TRACE_GUID_REGISTRATION*;

// The buffer handed to the control callback; GetTraceLoggerHandle reads it.
struct WNODE_HEADER {
  ULONG BufferSize;
  ULONG ProviderId;
  ULONG64 HistoricalContext;  // the logger handle of the session
  LARGE_INTEGER TimeStamp;
  GUID Guid;
  ULONG ClientContext;
  ULONG Flags;
};
using PWNODE_HEADER = WNODE_HEADER*;

inline constexpr ULONG TRACE_MESSAGE_SEQUENCE = 1;
inline constexpr ULONG TRACE_MESSAGE_GUID = 2;
inline constexpr ULONG TRACE_MESSAGE_COMPONENTID = 4;
inline constexpr ULONG TRACE_MESSAGE_TIMESTAMP = 8;
inline constexpr ULONG TRACE_MESSAGE_PERFORMANCE_TIMESTAMP = 16;
inline constexpr ULONG TRACE_MESSAGE_SYSTEMINFO = 32;

// Results are Win32 error numbers. A session that already enables the provider
// gets its enable callback before the registration returns.
ULONG RegisterTraceGuidsW(WMIDPREQUEST requestAddress, PVOID requestContext, LPCGUID controlGuid, ULONG guidCount,
                          PTRACE_GUID_REGISTRATION traceGuidReg, LPCWSTR mofImagePath, LPCWSTR mofResourceName,
                          PTRACEHANDLE registrationHandle);
ULONG UnregisterTraceGuids(TRACEHANDLE registrationHandle);
// Inside the control callback: the session behind the callback's buffer.
TRACEHANDLE GetTraceLoggerHandle(PVOID buffer);
// 0 with the last error 6 for a handle that names no enabled session.
UCHAR GetTraceEnableLevel(TRACEHANDLE loggerHandle);
ULONG GetTraceEnableFlags(TRACEHANDLE loggerHandle);
// The variable part: (const void* data, SIZE_T size) pairs ended by a null pointer.
ULONG TraceMessage(TRACEHANDLE loggerHandle, ULONG messageFlags, LPCGUID messageGuid, USHORT messageNumber, ...);

namespace Platform::EventTrace {

// The controller of the machine's trace session. False with the last error set
// when the session file cannot be written or removed.
bool EnableProvider(const GUID& controlGuid, UCHAR level, ULONG flags);
bool DisableProvider(const GUID& controlGuid);

struct TraceRecord {
  GUID messageGuid{};
  USHORT number = 0;
  ULONG flags = 0;
  ULONG64 sequence = 0;  // with TRACE_MESSAGE_SEQUENCE
  LONGLONG time = 0;     // 100 ns since 1970, with TRACE_MESSAGE_TIMESTAMP
  DWORD processId = 0;   // with TRACE_MESSAGE_SYSTEMINFO
  DWORD threadId = 0;
  std::vector<std::vector<std::uint8_t>> arguments;
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", any case.
bool ParseGuid(std::string_view text, GUID& guid);

// What the providers of that control GUID recorded, oldest first.
std::vector<TraceRecord> ReadTraceMessages(const GUID& controlGuid);

}  // namespace Platform::EventTrace
