#pragma once
// Classic (message-based) event tracing. A trace session of the machine enables a
// provider by its control GUID with a level and flags; the session's settings live
// in "etw/sessions" under the system root, so a controller in any process reaches
// every registered provider (a watcher thread delivers the change, as Windows calls
// the control callback on a thread of its own). Trace messages of a provider that
// tracelog.exe enabled are appended to "etw/{GUID}.log", one JSON record a line.
//
// Named sessions (StartTraceW, ControlTraceW, EnableTraceEx2) live in
// "etw/sessions/named.json", so a session outlives the process that started it.
// A provider is enabled with the highest level and the union of the flags (the
// low 32 bits of match-any) of everything that enables it; each message goes to
// every named session that enabled its provider, into the session's ".etl" file
// (the machine's own format, read back by OpenTraceW and ProcessTrace).

#include <cstdint>
#include <string>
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

inline constexpr DWORD ERROR_WMI_INSTANCE_NOT_FOUND = 4201;

inline constexpr ULONG WNODE_FLAG_TRACED_GUID = 0x00020000;
inline constexpr ULONG EVENT_TRACE_FILE_MODE_NONE = 0x0;
inline constexpr ULONG EVENT_TRACE_FILE_MODE_SEQUENTIAL = 0x1;
inline constexpr ULONG EVENT_TRACE_FILE_MODE_CIRCULAR = 0x2;
inline constexpr ULONG EVENT_TRACE_FILE_MODE_APPEND = 0x4;
inline constexpr ULONG EVENT_TRACE_USE_GLOBAL_SEQUENCE = 0x4000;

inline constexpr ULONG EVENT_TRACE_CONTROL_QUERY = 0;
inline constexpr ULONG EVENT_TRACE_CONTROL_STOP = 1;
inline constexpr ULONG EVENT_TRACE_CONTROL_UPDATE = 2;
inline constexpr ULONG EVENT_TRACE_CONTROL_FLUSH = 3;

inline constexpr ULONG EVENT_CONTROL_CODE_DISABLE_PROVIDER = 0;
inline constexpr ULONG EVENT_CONTROL_CODE_ENABLE_PROVIDER = 1;
inline constexpr ULONG EVENT_CONTROL_CODE_CAPTURE_STATE = 2;

inline constexpr ULONG PROCESS_TRACE_MODE_REAL_TIME = 0x00000100;
inline constexpr ULONG PROCESS_TRACE_MODE_RAW_TIMESTAMP = 0x00001000;
inline constexpr ULONG PROCESS_TRACE_MODE_EVENT_RECORD = 0x10000000;
inline constexpr TRACEHANDLE INVALID_PROCESSTRACE_HANDLE = ~TRACEHANDLE{0};

inline constexpr USHORT EVENT_HEADER_FLAG_TRACE_MESSAGE = 0x0004;

struct EVENT_TRACE_PROPERTIES {
  WNODE_HEADER Wnode;
  ULONG BufferSize;  // kilobytes
  ULONG MinimumBuffers;
  ULONG MaximumBuffers;
  ULONG MaximumFileSize;  // megabytes; 0 without a limit
  ULONG LogFileMode;
  ULONG FlushTimer;  // seconds
  ULONG EnableFlags;
  LONG AgeLimit;
  ULONG NumberOfBuffers;
  ULONG FreeBuffers;
  ULONG EventsLost;
  ULONG BuffersWritten;
  ULONG LogBuffersLost;
  ULONG RealTimeBuffersLost;
  HANDLE LoggerThreadId;
  // From the start of the block; the texts there are UTF-16, as on Windows.
  ULONG LogFileNameOffset;
  ULONG LoggerNameOffset;
};
static_assert(sizeof(EVENT_TRACE_PROPERTIES) == 120);
using PEVENT_TRACE_PROPERTIES = EVENT_TRACE_PROPERTIES*;

struct ENABLE_TRACE_PARAMETERS;
using PENABLE_TRACE_PARAMETERS = ENABLE_TRACE_PARAMETERS*;

struct EVENT_DESCRIPTOR {
  USHORT Id;
  UCHAR Version;
  UCHAR Channel;
  UCHAR Level;
  UCHAR Opcode;
  USHORT Task;
  ULONGLONG Keyword;
};

struct EVENT_HEADER {
  USHORT Size;
  USHORT HeaderType;
  USHORT Flags;
  USHORT EventProperty;
  ULONG ThreadId;
  ULONG ProcessId;
  LARGE_INTEGER TimeStamp;  // 100 ns since 1970
  GUID ProviderId;          // the message GUID, else the control GUID
  EVENT_DESCRIPTOR EventDescriptor;  // Id: the message number
  ULONG64 ProcessorTime;
  GUID ActivityId;
};

struct ETW_BUFFER_CONTEXT {
  UCHAR ProcessorNumber;
  UCHAR Alignment;
  USHORT LoggerId;
};

struct EVENT_RECORD {
  EVENT_HEADER EventHeader;
  ETW_BUFFER_CONTEXT BufferContext;
  USHORT ExtendedDataCount;
  USHORT UserDataLength;
  PVOID ExtendedData;
  PVOID UserData;  // the message's arguments, one after the other
  PVOID UserContext;
};
using PEVENT_RECORD = EVENT_RECORD*;
using PEVENT_RECORD_CALLBACK = void(WINAPI*)(PEVENT_RECORD eventRecord);

struct EVENT_TRACE_LOGFILEW {
  LPWSTR LogFileName;
  LPWSTR LoggerName;  // real-time sessions are not read
  LONGLONG CurrentTime;
  ULONG BuffersRead;
  union {
    ULONG LogFileMode;
    ULONG ProcessTraceMode;
  };
  ULONG EventsLost;
  PEVENT_RECORD_CALLBACK EventRecordCallback;
  ULONG IsKernelTrace;
  PVOID Context;
};
using PEVENT_TRACE_LOGFILEW = EVENT_TRACE_LOGFILEW*;

// Start: the block names the log file at LogFileNameOffset; 183 when a session
// of that name runs. The handle is also in Wnode.HistoricalContext.
ULONG StartTraceW(PTRACEHANDLE sessionHandle, LPCWSTR sessionName, PEVENT_TRACE_PROPERTIES properties);
// By name, or by handle when the name is null. Query, stop and flush answer
// 4201 when no such session runs; query and stop fill the block's settings.
ULONG ControlTraceW(TRACEHANDLE sessionHandle, LPCWSTR sessionName, PEVENT_TRACE_PROPERTIES properties,
                    ULONG controlCode);
ULONG EnableTraceEx2(TRACEHANDLE sessionHandle, LPCGUID providerId, ULONG controlCode, UCHAR level,
                     ULONGLONG matchAnyKeyword, ULONGLONG matchAllKeyword, ULONG timeout,
                     PENABLE_TRACE_PARAMETERS enableParameters);

// Reading ".etl" files: one EVENT_RECORD per stored event, in file order. A
// damaged tail ends the file; what came before it is delivered.
TRACEHANDLE OpenTraceW(PEVENT_TRACE_LOGFILEW logfile);
ULONG ProcessTrace(PTRACEHANDLE handleArray, ULONG handleCount, LPFILETIME startTime, LPFILETIME endTime);
ULONG CloseTrace(TRACEHANDLE traceHandle);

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
// The same form, upper case.
std::string FormatGuid(const GUID& guid);

// What the providers of that control GUID recorded, oldest first.
std::vector<TraceRecord> ReadTraceMessages(const GUID& controlGuid);

struct SessionProvider {
  GUID guid{};
  UCHAR level = 0;
  ULONGLONG matchAny = 0;
};

struct NamedSession {
  std::wstring name;
  GUID guid{};
  std::wstring logFile;  // Windows path
  ULONG logFileMode = 0;
  ULONG maximumFileSize = 0;
  std::vector<SessionProvider> providers;
};

// The running named sessions of the machine.
std::vector<NamedSession> ListSessions();

}  // namespace Platform::EventTrace
