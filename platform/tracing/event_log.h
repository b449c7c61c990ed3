#pragma once
// The Windows event log of the emulated machine: one file per channel,
// "eventlog/<channel>.json" under the system root ("/" in a channel name is
// written "%4", as Windows names its log files), holding the events in the
// order they were written. Tests and operators fill it; the query functions
// read it. Queries understand one form, the filter on levels and a start time:
//   *[System[(Level=2 or Level=3) and TimeCreated[@SystemTime >= '2026-01-02T03:04:05Z']]]
// and refuse every other with ERROR_EVT_INVALID_QUERY.
// The classic reader (OpenEventLogW, ReadEventLogW) hands out the same events as
// EVENTLOGRECORD records, built from the event's record number, id, type,
// computer name and insertion strings.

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

// The classic event-log reader.
inline constexpr DWORD EVENTLOG_SEQUENTIAL_READ = 0x1;
inline constexpr DWORD EVENTLOG_SEEK_READ = 0x2;
inline constexpr DWORD EVENTLOG_FORWARDS_READ = 0x4;
inline constexpr DWORD EVENTLOG_BACKWARDS_READ = 0x8;

inline constexpr WORD EVENTLOG_SUCCESS = 0x0;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x1;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x2;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x4;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x8;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x10;

// 56 bytes, followed by the source name, the computer name, the insertion
// strings (zero-terminated WCHAR texts), padding to a DWORD and the length again.
struct EVENTLOGRECORD {
  DWORD Length;
  DWORD Reserved;  // 0x654c664c, "LfLe"
  DWORD RecordNumber;
  DWORD TimeGenerated;  // seconds since 1970, UTC
  DWORD TimeWritten;
  DWORD EventID;
  WORD EventType;
  WORD NumStrings;
  WORD EventCategory;
  WORD ReservedFlags;
  DWORD ClosingRecordNumber;
  DWORD StringOffset;
  DWORD UserSidLength;
  DWORD UserSidOffset;
  DWORD DataLength;
  DWORD DataOffset;
};
static_assert(sizeof(EVENTLOGRECORD) == 56);
using PEVENTLOGRECORD = EVENTLOGRECORD*;

// Only the local machine (a null or empty server). As on Windows, a log that
// does not exist opens the "Application" log; a machine without that log reads
// as empty. The handle reads the events as they were at the call.
HANDLE OpenEventLogW(LPCWSTR uncServerName, LPCWSTR sourceName);
// One of EVENTLOG_SEQUENTIAL_READ and EVENTLOG_SEEK_READ (from the record
// numbered `recordOffset`) with one of the two directions. Fills as many whole
// records as fit; ERROR_INSUFFICIENT_BUFFER with the next record's size in
// *minNumberOfBytesNeeded when none does, ERROR_HANDLE_EOF after the last,
// ERROR_INVALID_PARAMETER for a seek to a record the log does not hold.
BOOL ReadEventLogW(HANDLE eventLog, DWORD readFlags, DWORD recordOffset, LPVOID buffer, DWORD numberOfBytesToRead,
                   DWORD* numberOfBytesRead, DWORD* minNumberOfBytesNeeded);
BOOL CloseEventLog(HANDLE eventLog);

namespace Platform::EventLog {

struct Event {
  ULONGLONG timeCreated = 0;  // FILETIME ticks, UTC
  BYTE level = 4;             // 1 critical, 2 error, 3 warning, 4 information
  DWORD processId = 0;
  std::string provider;
  std::optional<std::string> message;  // none: the message cannot be formatted
  DWORD recordNumber = 0;              // 0: one above the record before it (the first is 1)
  DWORD eventId = 0;
  std::optional<WORD> eventType;  // none: the one of the level
  std::string computerName;       // empty: the machine's name
  std::vector<std::string> strings;
};

// The channel's events in the order they were written; none for a channel without a log.
std::vector<Event> ReadEvents(const std::string& channel);
// Replaces the channel's log (creating the channel); false with the last error on failure.
bool WriteEvents(const std::string& channel, const std::vector<Event>& events);
// Adds one event after the channel's last (creating the channel), keeping the
// records already there as they are; a record number of 0 becomes the next one.
bool Append(const std::string& channel, const Event& event);

}  // namespace Platform::EventLog
