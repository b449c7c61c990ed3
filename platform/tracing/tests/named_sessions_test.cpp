/*
 * Tests named trace sessions. A session is started from a properties block that names its log
 * file; it is then queried, flushed, listed and stopped by name. Providers enabled on it write
 * events into that file, which is read back as a consumer would, with OpenTraceW and ProcessTrace.
 * A test provider records each enable in an EnableSeen through its control callback, which
 * supplies the logger handle to write with and the combined level and flags. Sessions belong to
 * the TempSystemRoot rather than to a process, so one started in a forked child is still queryable
 * by the parent.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"
#include "platform/tracing/event_trace.h"

namespace {

const GUID kSessionProvider{0x5E55105E, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

// The 2424-byte block: the structure, 256 bytes for the name, 2048 for the file.
struct SessionBlock {
  // Layout matters: the name offsets point into this same object, and Wnode.BufferSize tells the
  // callee how many bytes it may read from properties onward.
  EVENT_TRACE_PROPERTIES properties{};
  char16_t loggerName[128]{};
  char16_t logFileName[1024]{};

  // Defaults make a circular 5 MB session with no file name. A non-empty logFile is copied without
  // a terminator; the zero-initialized array supplies one. EVENT_TRACE_USE_GLOBAL_SEQUENCE is
  // always added to mode.
  explicit SessionBlock(const std::wstring& logFile = {}, ULONG mode = EVENT_TRACE_FILE_MODE_CIRCULAR,
                        ULONG maximumMb = 5) {
    properties.Wnode.BufferSize = sizeof *this;
    properties.Wnode.Flags = WNODE_FLAG_TRACED_GUID;
    properties.BufferSize = 64;
    properties.MinimumBuffers = 4;
    properties.MaximumBuffers = 16;
    properties.MaximumFileSize = maximumMb;
    properties.LogFileMode = mode | EVENT_TRACE_USE_GLOBAL_SEQUENCE;
    properties.FlushTimer = 5;
    properties.LoggerNameOffset = offsetof(SessionBlock, loggerName);
    properties.LogFileNameOffset = offsetof(SessionBlock, logFileName);
    const std::u16string units = Platform::ToUtf16(logFile);
    units.copy(logFileName, units.size());
  }
};
// Pins the block at exactly 2424 bytes, so no padding sits between the structure and the two name
// arrays.
static_assert(sizeof(SessionBlock) == 2424);

// Handle 0 makes the call find the session by name; the answer is written back into block.
ULONG Query(const wchar_t* name, SessionBlock& block) {
  return ControlTraceW(0, name, &block.properties, EVENT_TRACE_CONTROL_QUERY);
}

// Stopping takes a default block with no file name, which StartTraceW itself would refuse.
ULONG StopByName(const wchar_t* name) {
  SessionBlock block;
  return ControlTraceW(0, name, &block.properties, EVENT_TRACE_CONTROL_STOP);
}

struct SessionEvents {
  int count = 0;
  std::vector<USHORT> numbers;
  std::vector<std::string> data;
};

// Event callback. UserContext is the SessionEvents passed as the open's Context. It counts the
// event, records its id and copies UserDataLength bytes of its payload.
void WINAPI CountEvent(PEVENT_RECORD record) {
  auto* events = static_cast<SessionEvents*>(record->UserContext);
  ++events->count;
  events->numbers.push_back(record->EventHeader.EventDescriptor.Id);
  events->data.emplace_back(static_cast<const char*>(record->UserData), record->UserDataLength);
}

// Reads a file as the upload counts it; the status of ProcessTrace, or of the open.
ULONG ReadSessionFile(const std::wstring& path, SessionEvents& events) {
  EVENT_TRACE_LOGFILEW logfile{};
  // Copied because LogFileName is a non-const pointer; the copy lives until ProcessTrace has
  // returned.
  std::wstring name = path;
  logfile.LogFileName = name.data();
  logfile.ProcessTraceMode = PROCESS_TRACE_MODE_EVENT_RECORD;
  logfile.EventRecordCallback = CountEvent;
  logfile.Context = &events;
  TRACEHANDLE handle = OpenTraceW(&logfile);
  // A failed open reports through the last error, so that code is returned in place of a
  // ProcessTrace status.
  if (handle == INVALID_PROCESSTRACE_HANDLE) return GetLastError();
  const ULONG status = ProcessTrace(&handle, 1, nullptr, nullptr);
  // The handle is closed even when ProcessTrace failed.
  EXPECT_EQ(CloseTrace(handle), ERROR_SUCCESS);
  return status;
}

// Written by the control callback and read by the test under mutex. enables counts enable
// requests, while logger drops to 0 on any other request.
struct EnableSeen {
  std::mutex mutex;
  TRACEHANDLE logger = 0;
  UCHAR level = 0;
  ULONG flags = 0;
  int enables = 0;
};

// On an enable, takes the logger handle from the buffer and asks it for the level and flags
// combined over every session that enabled the provider. Any other request clears the logger,
// which is how the tests observe a disable.
ULONG WINAPI SessionControl(WMIDPREQUESTCODE code, PVOID context, ULONG* size, PVOID buffer) {
  auto* seen = static_cast<EnableSeen*>(context);
  *size = 0;
  std::lock_guard lock(seen->mutex);
  if (code == WMI_ENABLE_EVENTS) {
    seen->logger = GetTraceLoggerHandle(buffer);
    seen->level = GetTraceEnableLevel(seen->logger);
    seen->flags = GetTraceEnableFlags(seen->logger);
    ++seen->enables;
  } else {
    seen->logger = 0;
  }
  return ERROR_SUCCESS;
}

// Registers the test provider, its enables recorded in `seen`; 0 when it fails.
TRACEHANDLE RegisterSessionProvider(EnableSeen& seen) {
  TRACE_GUID_REGISTRATION registration{&kSessionProvider, nullptr};
  TRACEHANDLE provider = 0;
  const ULONG status = RegisterTraceGuidsW(SessionControl, &seen, &kSessionProvider, 1, &registration, nullptr,
                                           nullptr, &provider);
  return status == ERROR_SUCCESS ? provider : 0;
}

// Maps a machine path to its host file under the TempSystemRoot, so the test can create folders
// and inspect files directly.
std::filesystem::path HostFile(const std::wstring& path) {
  std::filesystem::path host;
  EXPECT_TRUE(Platform::ToHostPath(path, host));
  return host;
}

}  // namespace

TEST(NamedTraceSessions, StartQueryAndStop) {
  Platform::Testing::TempSystemRoot root;
  const std::wstring file = L"C:\\Windows\\Temp\\S1.etl";
  // Created first, because a start into a folder that does not exist fails with
  // ERROR_PATH_NOT_FOUND.
  std::filesystem::create_directories(HostFile(L"C:\\Windows\\Temp"));
  SessionBlock start(file);
  TRACEHANDLE handle = 0;
  // A successful start also writes the session handle into Wnode.HistoricalContext and creates the
  // log file at once.
  ASSERT_EQ(StartTraceW(&handle, L"S1", &start.properties), ERROR_SUCCESS);
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(start.properties.Wnode.HistoricalContext, handle);
  EXPECT_TRUE(std::filesystem::exists(HostFile(file)));

  // A running name, in any case, is taken.
  SessionBlock again(L"C:\\Windows\\Temp\\other.etl");
  TRACEHANDLE second = 0;
  EXPECT_EQ(StartTraceW(&second, L"s1", &again.properties), ERROR_ALREADY_EXISTS);

  SessionBlock query;
  ASSERT_EQ(Query(L"S1", query), ERROR_SUCCESS);
  EXPECT_EQ(query.properties.Wnode.HistoricalContext, handle);
  // The query hands back the handle, size and mode given at start, and writes the file name into
  // the block's own array.
  EXPECT_EQ(query.properties.MaximumFileSize, 5u);
  EXPECT_EQ(query.properties.LogFileMode, 0x4002u);
  EXPECT_EQ(Platform::FromUtf16(query.logFileName), file);
  EXPECT_EQ(ControlTraceW(0, L"S1", &query.properties, EVENT_TRACE_CONTROL_FLUSH), ERROR_SUCCESS);

  // The listing shows just this session, under the name given at start.
  const auto sessions = Platform::EventTrace::ListSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].name, L"S1");
  EXPECT_EQ(sessions[0].logFile, file);

  EXPECT_EQ(StopByName(L"S1"), ERROR_SUCCESS);
  // After the stop, a query, a second stop and a flush all answer ERROR_WMI_INSTANCE_NOT_FOUND.
  EXPECT_EQ(Query(L"S1", query), ERROR_WMI_INSTANCE_NOT_FOUND);
  EXPECT_EQ(StopByName(L"S1"), ERROR_WMI_INSTANCE_NOT_FOUND);
  EXPECT_EQ(ControlTraceW(0, L"S1", &query.properties, EVENT_TRACE_CONTROL_FLUSH), ERROR_WMI_INSTANCE_NOT_FOUND);
  // The file stays for its readers.
  EXPECT_TRUE(std::filesystem::exists(HostFile(file)));
}

TEST(NamedTraceSessions, BadBlocksAreRefused) {
  Platform::Testing::TempSystemRoot root;
  TRACEHANDLE handle = 0;
  // Each block is refused before any session exists: no file name; a name filling all 1024 units
  // with no terminator; a name offset of 5000, past the 2424-byte block; a BufferSize of 100 that
  // cannot hold the block; and a folder that is not there.
  SessionBlock noFile;
  EXPECT_EQ(StartTraceW(&handle, L"S1", &noFile.properties), ERROR_INVALID_PARAMETER);
  SessionBlock unterminated(L"C:\\x.etl");
  std::fill(std::begin(unterminated.logFileName), std::end(unterminated.logFileName), u'a');
  EXPECT_EQ(StartTraceW(&handle, L"S1", &unterminated.properties), ERROR_INVALID_PARAMETER);
  SessionBlock outside(L"C:\\x.etl");
  outside.properties.LogFileNameOffset = 5000;
  EXPECT_EQ(StartTraceW(&handle, L"S1", &outside.properties), ERROR_INVALID_PARAMETER);
  SessionBlock small(L"C:\\x.etl");
  small.properties.Wnode.BufferSize = 100;
  EXPECT_EQ(StartTraceW(&handle, L"S1", &small.properties), ERROR_BAD_LENGTH);
  SessionBlock noFolder(L"C:\\missing\\x.etl");
  EXPECT_EQ(StartTraceW(&handle, L"S1", &noFolder.properties), ERROR_PATH_NOT_FOUND);
  // None of the refused starts left a session behind.
  EXPECT_TRUE(Platform::EventTrace::ListSessions().empty());
}

TEST(NamedTraceSessions, ASessionOutlivesTheProcessThatStartedIt) {
  Platform::Testing::TempSystemRoot root;
  std::filesystem::create_directories(HostFile(L"C:\\Temp"));
  // The child starts the session and leaves through _exit, which skips the test framework's
  // cleanup; its exit code carries the start result.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SessionBlock block(L"C:\\Temp\\S1.etl");
    TRACEHANDLE handle = 0;
    ::_exit(StartTraceW(&handle, L"S1", &block.properties) == ERROR_SUCCESS ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  SessionBlock query;
  ASSERT_EQ(Query(L"S1", query), ERROR_SUCCESS);
  // The parent finds the child's session by name and gets a nonzero handle it never received from
  // StartTraceW; that handle is then enough to enable a provider on the session.
  EXPECT_NE(query.properties.Wnode.HistoricalContext, 0u);

  // tracelog.exe lists it with its file and providers.
  ASSERT_EQ(EnableTraceEx2(query.properties.Wnode.HistoricalContext, &kSessionProvider,
                           EVENT_CONTROL_CODE_ENABLE_PROVIDER, 3, 0x800000, 0, 0, nullptr),
            ERROR_SUCCESS);
  const char* bin = std::getenv("TARVEX_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  // The list command's output is read before waiting for the tool to exit.
  Platform::Testing::ChildProcess tool(std::filesystem::path(bin) / "tracelog.exe", {"list"});
  const std::string listing = tool.ReadAll();
  EXPECT_EQ(tool.Wait(), 0);
  EXPECT_NE(listing.find("Session S1 "), std::string::npos) << listing;
  EXPECT_NE(listing.find("LogFile C:\\Temp\\S1.etl"), std::string::npos) << listing;
  // The provider GUID is listed in upper case, together with the level and keyword mask given to
  // EnableTraceEx2.
  EXPECT_NE(listing.find("Provider {5E55105E-1111-2222-3333-444455556666} Level 3 MatchAny 0x800000"),
            std::string::npos)
      << listing;

  EXPECT_EQ(StopByName(L"S1"), ERROR_SUCCESS);
}

TEST(NamedTraceSessions, EnabledProvidersWriteIntoEverySessionThatAsked) {
  Platform::Testing::TempSystemRoot root;
  std::filesystem::create_directories(HostFile(L"C:\\Temp"));
  SessionBlock first(L"C:\\Temp\\A.etl"), second(L"C:\\Temp\\B.etl");
  TRACEHANDLE a = 0, b = 0;
  // Both sessions start before the provider registers, so each enable below reaches it through its
  // control callback.
  ASSERT_EQ(StartTraceW(&a, L"A", &first.properties), ERROR_SUCCESS);
  ASSERT_EQ(StartTraceW(&b, L"B", &second.properties), ERROR_SUCCESS);

  EnableSeen seen;
  const TRACEHANDLE provider = RegisterSessionProvider(seen);
  ASSERT_NE(provider, 0u);
  // Session A asks for level 3 and mask 0x800000; session B asks for level 5 and a mask with bits
  // 32 and 1 set.
  EXPECT_EQ(EnableTraceEx2(a, &kSessionProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 3, 0x800000, 0, 0, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(EnableTraceEx2(b, &kSessionProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, 0x100000002ull, 0, 0,
                           nullptr),
            ERROR_SUCCESS);
  TRACEHANDLE logger = 0;
  {
    std::lock_guard lock(seen.mutex);
    // The highest level and the union of the low 32 bits of the masks.
    EXPECT_EQ(seen.level, 5);
    // 0x800000 | 0x2 = 0x800002; bit 32 of B's mask falls outside the 32-bit flags.
    EXPECT_EQ(seen.flags, 0x800002u);
    logger = seen.logger;
  }
  ASSERT_NE(logger, 0u);
  // Events 1 to 3, each carrying a 4-byte value from 101 to 103 and the two bytes of "xy", go to
  // both sessions while both are enabled.
  for (USHORT i = 1; i <= 3; ++i) {
    const std::uint32_t value = 100 + i;
    ASSERT_EQ(TraceMessage(logger, TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID, &kSessionProvider, i, &value,
                           sizeof value, "xy", SIZE_T{2}, nullptr),
              ERROR_SUCCESS);
  }
  // Disabled on one session, the provider still writes into the other.
  EXPECT_EQ(EnableTraceEx2(b, &kSessionProvider, EVENT_CONTROL_CODE_DISABLE_PROVIDER, 0, 0, 0, 0, nullptr),
            ERROR_SUCCESS);
  {
    std::lock_guard lock(seen.mutex);
    // The callback received a fresh enable at A's level 3 alone, so the logger is read again from
    // it.
    EXPECT_EQ(seen.level, 3);
    logger = seen.logger;
  }
  const std::uint32_t last = 104;
  // Event 4 goes only into A, so A holds ids 1 to 4 and B holds ids 1 to 3.
  ASSERT_EQ(TraceMessage(logger, 0, &kSessionProvider, 4, &last, sizeof last, nullptr), ERROR_SUCCESS);

  SessionEvents inA, inB;
  EXPECT_EQ(ReadSessionFile(L"C:\\Temp\\A.etl", inA), ERROR_SUCCESS);
  EXPECT_EQ(ReadSessionFile(L"C:\\Temp\\B.etl", inB), ERROR_SUCCESS);
  EXPECT_EQ(inA.numbers, (std::vector<USHORT>{1, 2, 3, 4}));
  EXPECT_EQ(inB.numbers, (std::vector<USHORT>{1, 2, 3}));
  ASSERT_EQ(inA.data.size(), 4u);
  std::uint32_t value = 0;
  // The payload is the arguments laid end to end: 4 bytes of the value, then the 2 text bytes.
  ASSERT_EQ(inA.data[0].size(), sizeof value + 2);
  std::memcpy(&value, inA.data[0].data(), sizeof value);
  EXPECT_EQ(value, 101u);
  EXPECT_EQ(inA.data[0].substr(4), "xy");
  // Without tracelog.exe nothing goes to the provider's message log.
  EXPECT_TRUE(Platform::EventTrace::ReadTraceMessages(kSessionProvider).empty());

  // Stopping the last session disables the provider.
  EXPECT_EQ(StopByName(L"A"), ERROR_SUCCESS);
  {
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.logger, 0u);
  }
  EXPECT_EQ(StopByName(L"B"), ERROR_SUCCESS);
  EXPECT_EQ(UnregisterTraceGuids(provider), ERROR_SUCCESS);

  static constexpr GUID kNull{};
  // Session A is stopped, yet a null provider GUID still reports ERROR_INVALID_PARAMETER, so the
  // GUID is checked before the handle; the real GUID then meets the stale handle.
  EXPECT_EQ(EnableTraceEx2(a, &kNull, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 3, 1, 0, 0, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(EnableTraceEx2(a, &kSessionProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 3, 1, 0, 0, nullptr),
            ERROR_INVALID_HANDLE);
}

TEST(NamedTraceSessions, CircularFilesWrapAndAppendFilesGrow) {
  Platform::Testing::TempSystemRoot root;
  std::filesystem::create_directories(HostFile(L"C:\\Temp"));
  // Both files are capped at 1 MB; the size checks below show that only the circular one keeps to
  // the cap.
  SessionBlock circular(L"C:\\Temp\\C.etl", EVENT_TRACE_FILE_MODE_CIRCULAR, 1);
  SessionBlock append(L"C:\\Temp\\P.etl", EVENT_TRACE_FILE_MODE_APPEND, 1);
  TRACEHANDLE c = 0, p = 0;
  ASSERT_EQ(StartTraceW(&c, L"C", &circular.properties), ERROR_SUCCESS);
  ASSERT_EQ(StartTraceW(&p, L"P", &append.properties), ERROR_SUCCESS);
  EnableSeen seen;
  const TRACEHANDLE provider = RegisterSessionProvider(seen);
  ASSERT_NE(provider, 0u);
  ASSERT_EQ(EnableTraceEx2(c, &kSessionProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 4, 1, 0, 0, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(EnableTraceEx2(p, &kSessionProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 4, 1, 0, 0, nullptr),
            ERROR_SUCCESS);
  const std::string payload(4000, 'p');
  // 600 events of 4000 bytes make 2,400,000 bytes of payload, more than twice the cap.
  constexpr USHORT kEvents = 600;  // about 2.4 MB
  for (USHORT i = 1; i <= kEvents; ++i)
    ASSERT_EQ(TraceMessage(seen.logger, 0, &kSessionProvider, i, payload.data(), payload.size(), nullptr),
              ERROR_SUCCESS);
  // The circular file stays within 1 MiB, while the append file grows past 2 MiB despite its cap.
  EXPECT_LE(std::filesystem::file_size(HostFile(L"C:\\Temp\\C.etl")), 1024u * 1024u);
  EXPECT_GT(std::filesystem::file_size(HostFile(L"C:\\Temp\\P.etl")), 2u * 1024u * 1024u);

  SessionEvents wrapped, grown;
  EXPECT_EQ(ReadSessionFile(L"C:\\Temp\\C.etl", wrapped), ERROR_SUCCESS);
  EXPECT_EQ(ReadSessionFile(L"C:\\Temp\\P.etl", grown), ERROR_SUCCESS);
  EXPECT_EQ(grown.count, kEvents);
  // The oldest events went; the newest are all there, in order.
  ASSERT_GT(wrapped.count, 100);
  ASSERT_LT(wrapped.count, kEvents);
  EXPECT_EQ(wrapped.numbers.back(), kEvents);
  for (size_t i = 1; i < wrapped.numbers.size(); ++i) EXPECT_EQ(wrapped.numbers[i], wrapped.numbers[i - 1] + 1);

  EXPECT_EQ(StopByName(L"C"), ERROR_SUCCESS);
  EXPECT_EQ(StopByName(L"P"), ERROR_SUCCESS);
  // A stopped append session's file is taken up again by the next start.
  TRACEHANDLE again = 0;
  // Restarting in append mode on the stopped file keeps all 600 earlier events readable.
  SessionBlock restart(L"C:\\Temp\\P.etl", EVENT_TRACE_FILE_MODE_APPEND, 1);
  ASSERT_EQ(StartTraceW(&again, L"P", &restart.properties), ERROR_SUCCESS);
  SessionEvents kept;
  EXPECT_EQ(ReadSessionFile(L"C:\\Temp\\P.etl", kept), ERROR_SUCCESS);
  EXPECT_EQ(kept.count, kEvents);
  EXPECT_EQ(StopByName(L"P"), ERROR_SUCCESS);
  EXPECT_EQ(UnregisterTraceGuids(provider), ERROR_SUCCESS);
}

TEST(NamedTraceSessions, ReadingFiles) {
  Platform::Testing::TempSystemRoot root;
  std::filesystem::create_directories(HostFile(L"C:\\Temp"));
  SessionEvents none;
  // A missing file fails the open with ERROR_FILE_NOT_FOUND. A text file long enough for a header,
  // but not a trace, fails with ERROR_BAD_FORMAT.
  EXPECT_EQ(ReadSessionFile(L"C:\\Temp\\missing.etl", none), ERROR_FILE_NOT_FOUND);
  std::ofstream(HostFile(L"C:\\Temp\\text.etl")) << "not a trace file, but long enough to hold a header";
  EXPECT_EQ(ReadSessionFile(L"C:\\Temp\\text.etl", none), ERROR_BAD_FORMAT);
  // An append session will not write into a file of another kind.
  SessionBlock block(L"C:\\Temp\\text.etl", EVENT_TRACE_FILE_MODE_APPEND);
  TRACEHANDLE handle = 0;
  EXPECT_EQ(StartTraceW(&handle, L"T", &block.properties), ERROR_BAD_FORMAT);

  // A damaged tail ends the file; the events before it are delivered.
  SessionBlock good(L"C:\\Temp\\G.etl");
  ASSERT_EQ(StartTraceW(&handle, L"G", &good.properties), ERROR_SUCCESS);
  EnableSeen seen;
  const TRACEHANDLE provider = RegisterSessionProvider(seen);
  ASSERT_NE(provider, 0u);
  ASSERT_EQ(EnableTraceEx2(handle, &kSessionProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 4, 1, 0, 0, nullptr),
            ERROR_SUCCESS);
  // Two events without arguments; TraceMessage returns 0 on success.
  for (USHORT i = 1; i <= 2; ++i) ASSERT_EQ(TraceMessage(seen.logger, 0, &kSessionProvider, i, nullptr), 0u);
  EXPECT_EQ(StopByName(L"G"), ERROR_SUCCESS);
  EXPECT_EQ(UnregisterTraceGuids(provider), ERROR_SUCCESS);
  // 80 bytes of 0xFF appended after the stop damage only the tail; the read still succeeds and
  // delivers both events.
  std::ofstream(HostFile(L"C:\\Temp\\G.etl"), std::ios::app | std::ios::binary) << std::string(80, '\xff');
  SessionEvents damaged;
  EXPECT_EQ(ReadSessionFile(L"C:\\Temp\\G.etl", damaged), ERROR_SUCCESS);
  EXPECT_EQ(damaged.count, 2);

  // A real-time open that names neither a file nor a session is refused.
  EVENT_TRACE_LOGFILEW realtime{};
  realtime.ProcessTraceMode = PROCESS_TRACE_MODE_REAL_TIME | PROCESS_TRACE_MODE_EVENT_RECORD;
  realtime.EventRecordCallback = CountEvent;
  EXPECT_EQ(OpenTraceW(&realtime), INVALID_PROCESSTRACE_HANDLE);
  // 77 is a handle no open returned; ProcessTrace and CloseTrace both reject it.
  TRACEHANDLE unknown = 77;
  EXPECT_EQ(ProcessTrace(&unknown, 1, nullptr, nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(CloseTrace(unknown), ERROR_INVALID_HANDLE);
}
