/*
 * Tests the event-trace layer from both ends. A test provider registers a callback that logs every
 * enable and disable request it receives, and controller calls, made in-process or through the
 * tracelog.exe tool in a child process, are checked against that log. Messages written with the
 * logger handle from an enable are read back from the provider's message log. Each test first
 * builds its own TempSystemRoot. The in-process cases read the log right after the controller call
 * returns, so the callback has already run by then.
 */
#include "platform/tracing/event_trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"

using namespace Platform::EventTrace;

namespace {

// Control GUID the test provider registers under; the tool test passes this same value as text.
const GUID kTraceControl{0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
const GUID kMessage{0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0x01}};

// One callback delivery; level and flags stay 0 for any code other than WMI_ENABLE_EVENTS.
struct Request {
  WMIDPREQUESTCODE code;
  TRACEHANDLE logger;
  UCHAR level;
  ULONG flags;
};

// Shared between the test thread and the control callback, which may run on another thread, so
// every access to requests takes mutex.
struct Provider {
  std::mutex mutex;
  std::vector<Request> requests;

  // Returns a copy taken under the lock, so callers can index it while later callbacks keep
  // appending.
  std::vector<Request> Requests() {
    std::lock_guard lock(mutex);
    return requests;
  }
  // Waits for a delivery from the watcher thread (another process's controller).
  bool WaitFor(size_t count) {
    // Polls up to 1000 times at 10 ms, about ten seconds in all, before reporting false.
    for (int i = 0; i < 1000; ++i) {
      if (Requests().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// Registered control callback. Context is the Provider given at registration. It reads the logger
// handle from the request buffer and asks that handle for its level and flags, but only on an
// enable. It then appends the request and reports an empty reply through size.
ULONG WINAPI Control(WMIDPREQUESTCODE code, PVOID context, ULONG* size, PVOID buffer) {
  auto* provider = static_cast<Provider*>(context);
  *size = 0;
  const TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
  Request request{code, logger, 0, 0};
  if (code == WMI_ENABLE_EVENTS) {
    request.level = GetTraceEnableLevel(logger);
    request.flags = GetTraceEnableFlags(logger);
  }
  std::lock_guard lock(provider->mutex);
  provider->requests.push_back(request);
  return ERROR_SUCCESS;
}

// Uses EXPECT rather than ASSERT, since gtest's ASSERT cannot return from a function that returns
// a value; a failed registration still returns its handle, possibly 0.
TRACEHANDLE Register(Provider& provider) {
  TRACE_GUID_REGISTRATION registration{&kTraceControl, nullptr};
  TRACEHANDLE handle = 0;
  EXPECT_EQ(RegisterTraceGuidsW(Control, &provider, &kTraceControl, 1, &registration, nullptr, nullptr, &handle),
            ERROR_SUCCESS);
  EXPECT_NE(handle, 0u);
  return handle;
}

}  // namespace

TEST(EventTrace, ControllerEnablesAndDisablesAProvider) {
  Platform::Testing::TempSystemRoot root;
  Provider provider;
  const TRACEHANDLE registration = Register(provider);
  EXPECT_TRUE(provider.Requests().empty());

  // Enabling at level 4 with flags 1 delivers the callback before the call returns, so the log
  // holds one entry straight away.
  ASSERT_TRUE(EnableProvider(kTraceControl, 4, 1));
  auto requests = provider.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].code, WMI_ENABLE_EVENTS);
  EXPECT_EQ(requests[0].level, 4);
  EXPECT_EQ(requests[0].flags, 1u);
  // This logger handle, taken from the enable, is what TraceMessage writes with while the provider
  // stays enabled.
  const TRACEHANDLE logger = requests[0].logger;

  const char text[] = "hello";
  const std::int64_t number = -2;
  // Arguments are pointer and size pairs ended by nullptr: here the text with its terminator (6
  // bytes), then an 8-byte integer.
  EXPECT_EQ(TraceMessage(logger, 43, &kMessage, 10, text, sizeof text, &number, sizeof number, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(TraceMessage(logger, TRACE_MESSAGE_GUID, &kMessage, 11, nullptr), ERROR_SUCCESS);
  // Both messages come back in the order written, each stamped with the caller's process id, a
  // nonzero sequence and a nonzero time.
  auto records = ReadTraceMessages(kTraceControl);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].messageGuid, kMessage);
  EXPECT_EQ(records[0].number, 10);
  EXPECT_EQ(records[0].flags, 43u);
  EXPECT_EQ(records[0].processId, static_cast<DWORD>(::getpid()));
  EXPECT_GT(records[0].sequence, 0u);
  EXPECT_GT(records[0].time, 0);
  ASSERT_EQ(records[0].arguments.size(), 2u);
  EXPECT_EQ(records[0].arguments[0], std::vector<std::uint8_t>(text, text + sizeof text));
  // -2 as a little-endian two's-complement 64-bit integer: low byte 0xFE, then seven bytes of
  // 0xFF.
  EXPECT_EQ(records[0].arguments[1], (std::vector<std::uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_TRUE(records[1].arguments.empty());

  // A new level keeps the session's logger.
  ASSERT_TRUE(EnableProvider(kTraceControl, 5, 3));
  requests = provider.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].code, WMI_ENABLE_EVENTS);
  EXPECT_EQ(requests[1].level, 5);
  EXPECT_EQ(requests[1].flags, 3u);
  EXPECT_EQ(requests[1].logger, logger);

  // Disabling invalidates the logger: TraceMessage and GetTraceEnableLevel both refuse it, yet the
  // two earlier records stay readable.
  ASSERT_TRUE(DisableProvider(kTraceControl));
  requests = provider.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].code, WMI_DISABLE_EVENTS);
  EXPECT_EQ(TraceMessage(logger, 43, &kMessage, 12, nullptr), ERROR_INVALID_HANDLE);
  // Cleared first so the check below sees the error set by GetTraceEnableLevel and not a leftover
  // one.
  SetLastError(0);
  EXPECT_EQ(GetTraceEnableLevel(logger), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(ReadTraceMessages(kTraceControl).size(), 2u);

  // A second unregistration of the same handle fails, and a later enable reaches no callback, so
  // the log stays at three entries.
  EXPECT_EQ(UnregisterTraceGuids(registration), ERROR_SUCCESS);
  EXPECT_EQ(UnregisterTraceGuids(registration), ERROR_INVALID_HANDLE);
  ASSERT_TRUE(EnableProvider(kTraceControl, 4, 1));
  EXPECT_EQ(provider.Requests().size(), 3u) << "no callback after unregistration";
}

TEST(EventTrace, AProviderRegisteringIntoARunningSessionIsEnabledAtOnce) {
  Platform::Testing::TempSystemRoot root;
  // The session is enabled before any provider exists, so registering must deliver the enable at
  // once, with no further controller call.
  ASSERT_TRUE(EnableProvider(kTraceControl, 2, 1));
  Provider provider;
  const TRACEHANDLE registration = Register(provider);
  const auto requests = provider.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].code, WMI_ENABLE_EVENTS);
  EXPECT_EQ(requests[0].level, 2);
  UnregisterTraceGuids(registration);
}

TEST(EventTrace, TheToolInAnotherProcessReachesTheProvider) {
  Platform::Testing::TempSystemRoot root;
  // TARVEX_BIN_DIR must name the folder that holds tracelog.exe.
  const char* bin = std::getenv("TARVEX_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  const auto tool = std::filesystem::path(bin) / "tracelog.exe";
  const auto run = [&](const std::vector<std::string>& args) {
    Platform::Testing::ChildProcess child(tool, args);
    return child.Wait();
  };
  Provider provider;
  const TRACEHANDLE registration = Register(provider);
  const std::string control = "{11111111-2222-3333-4444-555555555555}";
  // Exit code 0 only means the tool accepted the command; the callback may arrive later from
  // another process, hence WaitFor.
  ASSERT_EQ(run({"enable", control, "3", "0x1"}), 0);
  ASSERT_TRUE(provider.WaitFor(1));
  EXPECT_EQ(provider.Requests()[0].code, WMI_ENABLE_EVENTS);
  EXPECT_EQ(provider.Requests()[0].level, 3);
  EXPECT_EQ(provider.Requests()[0].flags, 1u);
  ASSERT_EQ(run({"disable", control}), 0);
  ASSERT_TRUE(provider.WaitFor(2));
  EXPECT_EQ(provider.Requests()[1].code, WMI_DISABLE_EVENTS);
  EXPECT_EQ(UnregisterTraceGuids(registration), ERROR_SUCCESS);

  // Each malformed command line exits with ERROR_INVALID_PARAMETER: an unparsable GUID, a level of
  // 300 (beyond the 0 to 255 a UCHAR holds), an unknown verb, and no arguments at all.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"enable", "{not-a-guid}", "3", "1"}, {"enable", control, "300", "1"}, {"start", control}, {}})
    EXPECT_EQ(run(bad), static_cast<int>(ERROR_INVALID_PARAMETER));
}

TEST(EventTrace, GuidTexts) {
  GUID guid{};
  // Hex digits are accepted in either case, but the braces are required.
  EXPECT_TRUE(ParseGuid("{647f5d03-5D29-4676-8641-5812B9FAD4C4}", guid));
  EXPECT_EQ(guid, (GUID{0x647F5D03, 0x5D29, 0x4676, {0x86, 0x41, 0x58, 0x12, 0xB9, 0xFA, 0xD4, 0xC4}}));
  // Refused in turn: empty text, no braces, a trailing character, a non-hex digit, and a wrong
  // separator.
  for (const char* bad : {"", "647F5D03-5D29-4676-8641-5812B9FAD4C4", "{647F5D03-5D29-4676-8641-5812B9FAD4C4}x",
                          "{647F5D03-5D29-4676-8641-5812B9FAD4CZ}", "{647F5D03+5D29-4676-8641-5812B9FAD4C4}"})
    EXPECT_FALSE(ParseGuid(bad, guid)) << bad;
}

TEST(EventTrace, BadArguments) {
  Platform::Testing::TempSystemRoot root;
  TRACEHANDLE handle = 0;
  // A null callback and a null control GUID are each refused with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(RegisterTraceGuidsW(nullptr, nullptr, &kTraceControl, 0, nullptr, nullptr, nullptr, &handle),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegisterTraceGuidsW(Control, nullptr, nullptr, 0, nullptr, nullptr, nullptr, &handle),
            ERROR_INVALID_PARAMETER);
  // A handle that no registration returned gives ERROR_INVALID_HANDLE.
  EXPECT_EQ(TraceMessage(12345, 43, &kMessage, 1, nullptr), ERROR_INVALID_HANDLE);
  SetLastError(0);
  // A null buffer yields the all-ones handle and sets ERROR_INVALID_PARAMETER as the last error.
  EXPECT_EQ(GetTraceLoggerHandle(nullptr), static_cast<TRACEHANDLE>(-1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}
