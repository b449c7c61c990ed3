#pragma once
// The Windows event log of the emulated machine: one file per channel,
// "eventlog/<channel>.json" under the system root ("/" in a channel name is
// written "%4", as Windows names its log files), holding the events in the
// order they were written. Tests and operators fill it; the query functions
// read it. Queries understand one form, the filter on levels and a start time:
//   *[System[(Level=2 or Level=3) and TimeCreated[@SystemTime >= '2026-01-02T03:04:05Z']]]
// and refuse every other with ERROR_EVT_INVALID_QUERY.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/handles.h"

using EVT_HANDLE = HANDLE;
using PEVT_HANDLE = EVT_HANDLE*;
using LCID = DWORD;

inline constexpr DWORD ERROR_EVT_INVALID_QUERY = 15001;
inline constexpr DWORD ERROR_EVT_CHANNEL_NOT_FOUND = 15007;
inline constexpr DWORD ERROR_EVT_MESSAGE_NOT_FOUND = 15027;

// EvtQuery flags.
inline constexpr DWORD EvtQueryChannelPath = 0x1;
inline constexpr DWORD EvtQueryFilePath = 0x2;
inline constexpr DWORD EvtQueryForwardDirection = 0x100;
inline constexpr DWORD EvtQueryReverseDirection = 0x200;
inline constexpr DWORD EvtQueryTolerateQueryErrors = 0x1000;

// EvtCreateRenderContext flags and EvtRender flags.
inline constexpr DWORD EvtRenderContextValues = 0;
inline constexpr DWORD EvtRenderContextSystem = 1;
inline constexpr DWORD EvtRenderContextUser = 2;
inline constexpr DWORD EvtRenderEventValues = 0;
inline constexpr DWORD EvtRenderEventXml = 1;

// EvtFormatMessage flags.
inline constexpr DWORD EvtFormatMessageEvent = 1;

enum EVT_SYSTEM_PROPERTY_ID {
  EvtSystemProviderName = 0,
  EvtSystemProviderGuid,
  EvtSystemEventID,
  EvtSystemQualifiers,
  EvtSystemLevel,
  EvtSystemTask,
  EvtSystemOpcode,
  EvtSystemKeywords,
  EvtSystemTimeCreated,
  EvtSystemEventRecordId,
  EvtSystemActivityID,
  EvtSystemRelatedActivityID,
  EvtSystemProcessID,
  EvtSystemThreadID,
  EvtSystemChannel,
  EvtSystemComputer,
  EvtSystemUserID,
  EvtSystemVersion,
  EvtSystemPropertyIdEND
};

enum EVT_VARIANT_TYPE {
  EvtVarTypeNull = 0,
  EvtVarTypeString = 1,
  EvtVarTypeByte = 4,
  EvtVarTypeUInt32 = 8,
  EvtVarTypeUInt64 = 10,
  EvtVarTypeFileTime = 17,
};

struct EVT_VARIANT {
  union {
    BOOL BooleanVal;
    BYTE ByteVal;
    UINT16 UInt16Val;
    UINT32 UInt32Val;
    UINT64 UInt64Val;
    ULONGLONG FileTimeVal;
    LPCWSTR StringVal;
  };
  DWORD Count;
  DWORD Type;
};
using PEVT_VARIANT = EVT_VARIANT*;

// Fails with ERROR_EVT_CHANNEL_NOT_FOUND for a channel without a log file, and
// ERROR_INVALID_PARAMETER without EvtQueryChannelPath. The result set holds the
// matching events as they were at the call, newest first with EvtQueryReverseDirection.
EVT_HANDLE EvtQuery(EVT_HANDLE session, LPCWSTR path, LPCWSTR query, DWORD flags);
// Hands out up to `eventsSize` event handles; ERROR_NO_MORE_ITEMS after the last.
BOOL EvtNext(EVT_HANDLE resultSet, DWORD eventsSize, PEVT_HANDLE events, DWORD timeout, DWORD flags,
             PDWORD returned);
// Only the system-properties context is supported.
EVT_HANDLE EvtCreateRenderContext(DWORD valuePathsCount, LPCWSTR* valuePaths, DWORD flags);
// Fills EvtSystemPropertyIdEND variants, their texts behind them in the buffer;
// ERROR_INSUFFICIENT_BUFFER with the size in *bufferUsed when it does not fit.
BOOL EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, DWORD flags, DWORD bufferSize, PVOID buffer,
               PDWORD bufferUsed, PDWORD propertyCount);
EVT_HANDLE EvtOpenPublisherMetadata(EVT_HANDLE session, LPCWSTR publisherId, LPCWSTR logFilePath, LCID locale,
                                    DWORD flags);
// The event's message (EvtFormatMessageEvent only), its size in characters
// with the terminator; ERROR_EVT_MESSAGE_NOT_FOUND for an event without one.
BOOL EvtFormatMessage(EVT_HANDLE publisherMetadata, EVT_HANDLE event, DWORD messageId, DWORD valueCount,
                      PEVT_VARIANT values, DWORD flags, DWORD bufferSize, LPWSTR buffer, PDWORD bufferUsed);
BOOL EvtClose(EVT_HANDLE object);

namespace Platform::EventLog {

struct Event {
  ULONGLONG timeCreated = 0;  // FILETIME ticks, UTC
  BYTE level = 4;             // 1 critical, 2 error, 3 warning, 4 information
  DWORD processId = 0;
  std::string provider;
  std::optional<std::string> message;  // none: the message cannot be formatted
};

// The channel's events in the order they were written; none for a channel without a log.
std::vector<Event> ReadEvents(const std::string& channel);
// Replaces the channel's log (creating the channel); false with the last error on failure.
bool WriteEvents(const std::string& channel, const std::vector<Event>& events);

}  // namespace Platform::EventLog
