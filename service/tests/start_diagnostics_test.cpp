/*
 * Checks the start diagnostics against a temporary system root: the loaded minifilter table, the
 * listing of binary files with version and SHA-256 hash, and summaries of error and warning events
 * from an event log. Minifilter and event data are seeded through the platform's filter manager
 * and event log writers, and the output is read back through LogCapture. Event times are FILETIME
 * ticks, and the event fixture fixes the time zone so that the expected local times can be
 * computed.
 */
#include "service/start_diagnostics.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "platform/core/clock.h"
#include "platform/files/filter_manager.h"
#include "platform/testing/sha256.h"
#include "platform/testing/temp_root.h"
#include "platform/tracing/event_log.h"

namespace Velqa::Tarvex {
namespace {

namespace fs = std::filesystem;
using Logging::LogSeverity;
using Logging::Testing::LogCapture;
using Platform::EventLog::Event;
using Platform::FilterManager::Filter;
using Platform::Testing::Sha256Hex;
using Platform::Testing::TempSystemRoot;

// FILETIME counts 100 ns ticks, so one second is 10,000,000 ticks.
constexpr ULONGLONG kSecond = 10000000;

// Gives the current time in the same ticks the seeded events carry.
ULONGLONG Now() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return Platform::TicksFromFileTime(now);
}

// Keeps only the messages of one severity, in the order they were logged.
std::vector<std::string> Messages(const LogCapture& log, LogSeverity level) {
  std::vector<std::string> messages;
  for (const auto& line : log.Lines())
    if (line.level == level) messages.push_back(line.message);
  return messages;
}

std::vector<std::uint32_t> Pids(const std::vector<EventSummaryRecord>& records) {
  std::vector<std::uint32_t> pids;
  for (const auto& record : records) pids.push_back(record.processId);
  return pids;
}

TEST(LoadedMinifilters, NamesArePaddedTo25AndNamesThatAreNoUtf16ComeOutInHex) {
  TempSystemRoot root;
  // The name has thirty characters, more than the 25-column name field: it is not cut, and the
  // next column follows with no space between.
  const std::u16string name30 = u"abcdefghijklmnopqrstuvwxyz0123";
  ASSERT_TRUE(Platform::FilterManager::WriteLoadedFilters({
      {name30, u"328010", 0, 3, false},
      {u"onaccess1", u"45000", 1, 1, false},
      {std::u16string{u'a', char16_t(0xD800)}, u"7", 0, 0, false},
      {u"Gr\u00FC\u00DFe", u"", 0, 0, true},
  }));
  // Each row starts with two spaces and pads the name to 25 characters, counted as characters, not
  // bytes, so onaccess1 gets 16 spaces and Grüße gets 20. A name with a lone surrogate becomes
  // HEX[...] of its code units, padded the same way, and an empty second column leaves only the
  // padding. The literal is split after \x9F so the e is not read as part of the hex escape.
  EXPECT_EQ(GetLoadedMinifilters(),
            "\n"
            "  abcdefghijklmnopqrstuvwxyz0123328010\n"
            "  onaccess1                45000\n"
            "  HEX[0061 D800]           7\n"
            "  Gr\xC3\xBC\xC3\x9F" "e                    \n");
}

TEST(LoadedMinifilters, AFilterManagerWithoutEntriesGivesTheFailureText) {
  TempSystemRoot root;
  const std::string text = GetLoadedMinifilters();
  // Without seeded filters, the text is a newline and the failure message instead of the table.
  EXPECT_EQ(text.rfind("\nFailed to retrieve loaded minifilters. Error FilterFindFirst failed", 0), 0u) << text;
}

TEST(BinaryFileDiagnostics, ListsOnlyRegularFilesWithALowerCaseExeOrDllExtension) {
  TempSystemRoot root;
  const fs::path folder = root.DriveC() / "diag";
  // A folder named d.exe checks that directories are skipped. Each file holds its own name, so
  // a.dll's hash is the hash of the text "a.dll".
  fs::create_directories(folder / "d.exe");
  for (const char* name : {"a.dll", "b.DLL", "c.exe.bak", "\xFF.exe"}) std::ofstream(folder / name) << name;
  LogCapture log;
  LogBinaryFileDiagnostics(L"C:\\diag");
  // Only a.dll is listed: b.DLL has an upper-case extension, c.exe.bak ends in .bak, and d.exe is
  // a folder. Its version is given as 0.0.0.0.
  EXPECT_EQ(Messages(log, LogSeverity::Information),
            (std::vector<std::string>{"Collecting binary file diagnostics from: C:\\diag",
                                      " - C:\\diag\\a.dll, Version: 0.0.0.0, Hash: " + Sha256Hex("a.dll")}));
  // The name that is no UTF-8 fails on its own; the listing went on around it.
  const auto errors = Messages(log, LogSeverity::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Failed to log binary file diagnostics for C:\\diag\\", 0), 0u) << errors[0];
}

TEST(BinaryFileDiagnostics, AMissingFolderLogsOneErrorAfterItsHeading) {
  TempSystemRoot root;
  LogCapture log;
  LogBinaryFileDiagnostics(L"C:\\Program Files\\Tarvex SDK\\coresdk");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "Collecting binary file diagnostics from: C:\\Program Files\\Tarvex SDK\\coresdk");
  EXPECT_EQ(lines[1].level, LogSeverity::Error);
  // The error comes straight after the heading and carries the last error code.
  EXPECT_EQ(lines[1].message.rfind("Failed to log binary file diagnostics for C:\\Program Files\\Tarvex SDK\\coresdk. "
                                   "LastError: ",
                                   0),
            0u)
      << lines[1].message;
}

class EventSummaries : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two hours east of UTC, without summer time: local times are known.
    ::setenv("TZ", "XYZ-2", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  TempSystemRoot root;
};

TEST_F(EventSummaries, The100NewestMatchingEventsComeNewestFirstInLocalTime) {
  const ULONGLONG now = Now();
  std::vector<Event> events;
  // This error is 49 hours old, and with 150 newer errors and warnings it falls outside the 100
  // newest in any case.
  events.push_back({now - 49 * 3600 * kSecond, 2, 9999, "Old", "too old"});
  for (DWORD i = 1; i <= 150; ++i) {
    // Event i is written 200 - i seconds ago, so i = 150 is the newest, at 50 s. Odd i get level 2
    // and even i level 3, and each is paired with a level 4 event that never appears in the
    // results.
    events.push_back({now - (200 - i) * kSecond, static_cast<BYTE>(i % 2 ? 2 : 3), i, "Provider", "event " + std::to_string(i)});
    events.push_back({now - (200 - i) * kSecond, 4, 10000 + i, "Provider", "information"});
  }
  ASSERT_TRUE(Platform::EventLog::WriteEvents("Application", events));

  LogCapture log;
  LogSystemEventLogErrors("Application");
  const auto lines = Messages(log, LogSeverity::Information);
  // One heading line plus the 100 newest matching events.
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(lines[0], "Error and warning events found in Application event log");
  // The newest, 50 s ago, shown two hours ahead of UTC.
  const FILETIME created = Platform::FileTimeFromTicks(now - 50 * kSecond + 2 * 3600 * kSecond);
  SYSTEMTIME local{};
  ASSERT_TRUE(FileTimeToSystemTime(&created, &local));
  char time[80];
  std::snprintf(time, sizeof time, "%04u-%02u-%02u %02u:%02u:%02u.%03u", local.wYear, local.wMonth, local.wDay,
                local.wHour, local.wMinute, local.wSecond, local.wMilliseconds);
  EXPECT_EQ(lines[1], std::string(" - [") + time + "] [3] [Pid=150] event 150");
  // The hundredth entry is i = 51, written 149 s ago; i is odd, hence level 2.
  EXPECT_EQ(lines[100].substr(lines[100].find("] [")), "] [2] [Pid=51] event 51");

  std::vector<std::uint32_t> expected;
  for (std::uint32_t pid = 150; pid > 50; --pid) expected.push_back(pid);
  // 1728000000000 ticks are 172800 s, or two days, so the query returns pids 150 down to 51,
  // newest first, capped at 100.
  EXPECT_EQ(Pids(GetErrorAndWarningEvents(L"Application", 100, EventLogDuration(1728000000000LL))), expected);
}

TEST_F(EventSummaries, AnEventWithoutAMessageIsSkippedAndTheNextOneRead) {
  const ULONGLONG now = Now();
  ASSERT_TRUE(Platform::EventLog::WriteEvents("System", {{now - 20 * kSecond, 2, 1, "Provider", "older"},
                                                         {now - 10 * kSecond, 2, 2, "Provider", std::nullopt},
                                                         {now - 5 * kSecond, 3, 3, "", "no provider"}}));
  LogCapture log;
  const auto records = GetErrorAndWarningEvents(L"System", 100, EventLogDuration(600 * kSecond));
  // The event without a message (pid 2) is dropped with one warning, the event with an empty
  // provider is kept, and the order is newest first.
  EXPECT_EQ(Pids(records), (std::vector<std::uint32_t>{3, 1}));
  EXPECT_EQ(Messages(log, LogSeverity::Warning), std::vector<std::string>{"EvtFormatMessage failed (error: 15027)"});
}

TEST_F(EventSummaries, AnUnknownChannelLogsTheQueryFailureAndNoEvents) {
  LogCapture log;
  LogSystemEventLogErrors("Nope");
  // An unknown channel gives a warning with the query error and an information line saying nothing
  // was found, not an exception.
  EXPECT_EQ(Messages(log, LogSeverity::Warning), std::vector<std::string>{"Failed to create query (error: 15007)"});
  EXPECT_EQ(Messages(log, LogSeverity::Information),
            std::vector<std::string>{"No error and warning events found in Nope event log"});
}

TEST_F(EventSummaries, ALookBackShorterThanFiveSecondsQueriesFiveSecondsBack) {
  const ULONGLONG now = Now();
  ASSERT_TRUE(Platform::EventLog::WriteEvents("System", {{now - 8 * kSecond, 2, 1, "Provider", "eight"},
                                                         {now - 4 * kSecond, 2, 2, "Provider", "four"}}));
  // A 3 s look-back is raised to 5 s: the event 4 s old is returned, the one 8 s old is not.
  EXPECT_EQ(Pids(GetErrorAndWarningEvents(L"System", 100, EventLogDuration(3 * kSecond))),
            std::vector<std::uint32_t>{2});
}

}  // namespace
}  // namespace Velqa::Tarvex
