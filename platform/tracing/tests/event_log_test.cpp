/*
 * Tests the event log emulation through both of its readers. Events are written to one JSON file
 * per channel under a temporary system root, either whole with WriteEvents or one at a time with
 * Append, and read back with ReadEvents. The same files are then read through the Evt* API
 * (EvtQuery, EvtNext, EvtRender, EvtFormatMessage) and through the classic
 * OpenEventLogW/ReadEventLogW API. Every test makes its own TempSystemRoot, so no test sees
 * another's files. At and Classic build events whose process id or record number marks them, Pids
 * drains a query into those ids, and ParseRecord splits the classic binary records.
 */
#include "platform/tracing/event_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/text.h"
#include "platform/security/sid.h"
#include "platform/testing/temp_root.h"

using Platform::EventLog::Event;
using Platform::Testing::TempSystemRoot;

namespace {

// FILETIME ticks are 100 ns, so one second is 10,000,000 ticks.
constexpr ULONGLONG kSecond = 10000000;
// 2026-01-02T03:04:05Z
constexpr ULONGLONG kBase = 134117966450000000ULL;

// The one query form the log accepts: a parenthesized list of levels joined by " or ", then a
// start time compared with ">=". Its start equals kBase, so an event at kBase is kept and one at
// kBase - 1 is left out.
const wchar_t kQuery[] = L"*[System[(Level=2 or Level=3) and TimeCreated[@SystemTime >= '2026-01-02T03:04:05Z']]]";

// The process id is the marker the tests compare. Passing std::nullopt as the message leaves the
// event with no message, which EvtFormatMessage must then report as not found.
Event At(ULONGLONG time, BYTE level, DWORD pid, std::optional<std::string> message = "text") {
  Event event;
  event.timeCreated = time;
  event.level = level;
  event.processId = pid;
  event.provider = "Provider";
  event.message = std::move(message);
  return event;
}

// The process ids of a query's events, in the order EvtNext gives them.
std::vector<DWORD> Pids(EVT_HANDLE query) {
  std::vector<DWORD> pids;
  // One system render context serves every event. EvtRenderEventValues fills an EVT_VARIANT array
  // indexed by EvtSystemPropertyId, so the array's [EvtSystemProcessID] entry is the event's pid.
  EVT_HANDLE context = EvtCreateRenderContext(0, nullptr, EvtRenderContextSystem);
  EXPECT_NE(context, nullptr);
  EVT_HANDLE events[2];
  DWORD returned = 0;
  // Asking for two handles per call means a query with more than two events needs several EvtNext
  // calls, and the last call may return fewer than two.
  while (EvtNext(query, 2, events, INFINITE, 0, &returned)) {
    for (DWORD i = 0; i < returned; ++i) {
      std::vector<unsigned char> buffer(1024);
      DWORD used = 0, count = 0;
      EXPECT_TRUE(EvtRender(context, events[i], EvtRenderEventValues, 1024, buffer.data(), &used, &count));
      pids.push_back(reinterpret_cast<EVT_VARIANT*>(buffer.data())[EvtSystemProcessID].UInt32Val);
      // Each event handle is closed once rendered; the query handle stays open for the caller to
      // close.
      EXPECT_TRUE(EvtClose(events[i]));
    }
  }
  // EvtNext fails when the events run out, so the loop's end is correct only if the error is
  // ERROR_NO_MORE_ITEMS; any other failure shows up here.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EvtClose(context);
  return pids;
}

// Only levels 2 and 3 at or after kBase match, which gives pids 2, 4 and 6. Pid 6 has no message
// and still matches. The reverse flag yields them newest first.
TEST(EventLog, QueryKeepsTheLevelsAndTimeAskedForInEitherDirection) {
  TempSystemRoot root;
  ASSERT_TRUE(Platform::EventLog::WriteEvents("System", {
                                                            At(kBase - 1, 2, 1),            // just too old
                                                            At(kBase, 2, 2),                // the start itself
                                                            At(kBase + kSecond, 4, 3),      // information
                                                            At(kBase + 2 * kSecond, 3, 4),  // warning
                                                            At(kBase + 3 * kSecond, 1, 5),  // critical
                                                            At(kBase + 4 * kSecond, 2, 6, std::nullopt),
                                                        }));
  for (const auto& [flags, expected] : std::vector<std::pair<DWORD, std::vector<DWORD>>>{
           {EvtQueryChannelPath | EvtQueryReverseDirection, {6, 4, 2}},
           {EvtQueryChannelPath, {2, 4, 6}},
       }) {
    // Channel names ignore case.
    EVT_HANDLE query = EvtQuery(nullptr, L"sYSTEM", kQuery, flags);
    ASSERT_NE(query, nullptr) << GetLastError();
    EXPECT_EQ(Pids(query), expected);
    EXPECT_TRUE(EvtClose(query));
  }
  // Without a start time every event of the levels counts.
  EVT_HANDLE query = EvtQuery(nullptr, L"System", L"*[System[(Level=2)]]", EvtQueryChannelPath | EvtQueryReverseDirection);
  ASSERT_NE(query, nullptr) << GetLastError();
  EXPECT_EQ(Pids(query), (std::vector<DWORD>{6, 2, 1}));
  EXPECT_TRUE(EvtClose(query));
}

TEST(EventLog, RefusesUnknownChannelsAndOtherQueryForms) {
  TempSystemRoot root;
  ASSERT_TRUE(Platform::EventLog::WriteEvents("Application", {At(kBase, 2, 1)}));
  ASSERT_TRUE(Platform::EventLog::WriteEvents("Microsoft-Windows-Foo/Operational", {At(kBase, 2, 1)}));
  // The slash in a channel name is stored as "%4" in the file name.
  EXPECT_TRUE(std::filesystem::exists(root.Path() / "eventlog" / "Microsoft-Windows-Foo%4Operational.json"));
  // An error of 0 means the query must succeed. A path-like channel name is expected to be refused
  // as not found, just like an unknown channel.
  const struct {
    const wchar_t* channel;
    const wchar_t* query;
    DWORD error;
  } cases[] = {
      {L"Application", kQuery, 0},
      {L"Microsoft-Windows-Foo/Operational", kQuery, 0},
      {L"Security", kQuery, ERROR_EVT_CHANNEL_NOT_FOUND},
      {L"..\\eventlog\\Application", kQuery, ERROR_EVT_CHANNEL_NOT_FOUND},
      {L"Application", L"*", ERROR_EVT_INVALID_QUERY},
      {L"Application", L"*[System[(Level=2)]]", 0},  // levels alone: every time
      {L"Application", L"*[System[Level=2]]", ERROR_EVT_INVALID_QUERY},
      {L"Application", L"*[System[(Level=2)] and TimeCreated[@SystemTime >= '2026-01-02T03:04:05Z']]",
       ERROR_EVT_INVALID_QUERY},
      {L"Application", L"*[System[(Level=2) and TimeCreated[@SystemTime >= 'yesterday']]]", ERROR_EVT_INVALID_QUERY},
      {L"Application", L"*[System[(Level=2) and TimeCreated[@SystemTime >= '2026-13-02T03:04:05Z']]]",
       ERROR_EVT_INVALID_QUERY},
  };
  for (const auto& c : cases) {
    // Cleared so that a failed case reports only the error its own call set, not one left by the
    // case before.
    SetLastError(0);
    EVT_HANDLE query = EvtQuery(nullptr, c.channel, c.query, EvtQueryChannelPath | EvtQueryReverseDirection);
    // The query's length is streamed so a failing case can be told apart in the output.
    EXPECT_EQ(query == nullptr ? GetLastError() : 0, c.error) << std::wstring(c.query).size();
    if (query) EvtClose(query);
  }
}

TEST(EventLog, RendersSystemValuesAndFormatsMessagesAfterASizeQuery) {
  TempSystemRoot root;
  // Adding 1,234,567 ticks puts the time 0.1234567 s past kBase, so all seven sub-second digits
  // must survive storage and rendering.
  const ULONGLONG created = kBase + 1234567;
  ASSERT_TRUE(Platform::EventLog::WriteEvents(
      "Application", {At(created, 3, 4242, "Gr\xC3\xBC\xC3\x9F" "e"), At(created, 2, 7, std::nullopt)}));
  EVT_HANDLE query = EvtQuery(nullptr, L"Application", kQuery, EvtQueryChannelPath);
  ASSERT_NE(query, nullptr);
  EVT_HANDLE context = EvtCreateRenderContext(0, nullptr, EvtRenderContextSystem);
  EVT_HANDLE event = nullptr;
  DWORD returned = 0;
  ASSERT_TRUE(EvtNext(query, 1, &event, INFINITE, 0, &returned));

  DWORD used = 0, count = 0;
  // A size query with no buffer fails with ERROR_INSUFFICIENT_BUFFER and reports the bytes needed
  // in `used`. A buffer one byte short must fail too.
  EXPECT_FALSE(EvtRender(context, event, EvtRenderEventValues, 0, nullptr, &used, &count));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<unsigned char> buffer(used);
  EXPECT_FALSE(EvtRender(context, event, EvtRenderEventValues, used - 1, buffer.data(), &used, &count));
  ASSERT_TRUE(EvtRender(context, event, EvtRenderEventValues, used, buffer.data(), &used, &count));
  const auto* values = reinterpret_cast<const EVT_VARIANT*>(buffer.data());
  // Every system property is returned, one EVT_VARIANT each, up to EvtSystemPropertyIdEND.
  EXPECT_EQ(count, static_cast<DWORD>(EvtSystemPropertyIdEND));
  ASSERT_EQ(values[EvtSystemProviderName].Type, static_cast<DWORD>(EvtVarTypeString));
  EXPECT_EQ(std::wstring(values[EvtSystemProviderName].StringVal), L"Provider");
  EXPECT_EQ(values[EvtSystemLevel].ByteVal, 3);
  EXPECT_EQ(values[EvtSystemProcessID].UInt32Val, 4242u);
  // The creation time comes back as raw FILETIME ticks, equal to what was written.
  EXPECT_EQ(values[EvtSystemTimeCreated].FileTimeVal, created);

  EVT_HANDLE publisher = EvtOpenPublisherMetadata(nullptr, values[EvtSystemProviderName].StringVal, nullptr, 0, 0);
  ASSERT_NE(publisher, nullptr);
  DWORD size = 0;
  // The size is counted in wchar_t and includes the terminator, which is why the expected text
  // ends with L'\0'.
  EXPECT_FALSE(EvtFormatMessage(publisher, event, 0, 0, nullptr, EvtFormatMessageEvent, 0, nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::wstring message(size, L'?');
  ASSERT_TRUE(EvtFormatMessage(publisher, event, 0, 0, nullptr, EvtFormatMessageEvent, size, message.data(), &size));
  EXPECT_EQ(message, std::wstring(L"Gr\u00FC\u00DFe") + L'\0');
  EXPECT_TRUE(EvtClose(event));

  ASSERT_TRUE(EvtNext(query, 1, &event, INFINITE, 0, &returned));
  // The second event has no message. Even with a null publisher, formatting fails with
  // ERROR_EVT_MESSAGE_NOT_FOUND rather than an empty text.
  EXPECT_FALSE(EvtFormatMessage(nullptr, event, 0, 0, nullptr, EvtFormatMessageEvent, 0, nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_EVT_MESSAGE_NOT_FOUND);
  EXPECT_FALSE(EvtNext(query, 1, &event, INFINITE, 0, &returned));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  // `event` is now the second event's handle; the first was closed earlier.
  for (EVT_HANDLE handle : {event, publisher, context, query}) EXPECT_TRUE(EvtClose(handle));
}

// Every time stamp this log reads, both as an event's stored time and as a query's
// start: the form is exact and the date must exist.
TEST(EventLog, TimeStampsOfTheExactFormAreReadAndEveryOtherIsRefused) {
  // A fraction has one to seven digits, each worth one 100 ns tick. For example, ".5" adds
  // 5,000,000 ticks and ".0000001" adds 1. Tick 0 is 1601-01-01, so earlier dates are refused, and
  // so are impossible dates such as 2025-02-29.
  TempSystemRoot root;
  const struct {
    const char* text;
    std::optional<ULONGLONG> ticks;
  } cases[] = {
      {"2026-01-02T03:04:05Z", kBase},
      {"2026-01-02T03:04:05.5Z", kBase + 5000000},
      {"2026-01-02T03:04:05.0000001Z", kBase + 1},
      {"2026-01-02T03:04:05.1234567Z", kBase + 1234567},
      {"2026-01-02T03:04:05.000Z", kBase},
      {"2026-01-02T03:04:04.9999999Z", kBase - 1},
      {"1601-01-01T00:00:00Z", 0},
      {"2024-02-29T23:59:59Z", 133537247990000000ULL},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2026-13-02T03:04:05Z", std::nullopt},
      {"2026-01-02T24:04:05Z", std::nullopt},
      {"2026-01-02T03:60:05Z", std::nullopt},
      {"2026-01-02T03:04:60Z", std::nullopt},
      {"1600-12-31T23:59:59Z", std::nullopt},
      {"2026-1-02T03:04:05Z", std::nullopt},
      {"26-01-02T03:04:05Z", std::nullopt},
      {"02026-01-02T03:04:05Z", std::nullopt},
      {"2026-01-02T03:04:5Z", std::nullopt},
      {"2026-01-02 03:04:05Z", std::nullopt},
      {"2026-01-02t03:04:05Z", std::nullopt},
      {"2026/01/02T03:04:05Z", std::nullopt},
      {"2026-01-02T03:04:05", std::nullopt},
      {"2026-01-02T03:04:05z", std::nullopt},
      {"2026-01-02T03:04:05+00:00", std::nullopt},
      {"2026-01-02T03:04:05.Z", std::nullopt},
      {"2026-01-02T03:04:05.12345678Z", std::nullopt},
      {"2026-01-02T03:04:05,5Z", std::nullopt},
      {"2026-01-02T03:04:05Z ", std::nullopt},
      {" 2026-01-02T03:04:05Z", std::nullopt},
      {"2026-01-02T03:04:05ZZ", std::nullopt},
      {"+026-01-02T03:04:05Z", std::nullopt},
      {"2026-01-02T03:04:\xD9\xA0" "5Z", std::nullopt},
      {"", std::nullopt},
  };
  const auto log = root.Path() / "eventlog" / "Application.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The file is written by hand so that ReadEvents parses the stamp itself. A stamp it refuses
    // drops the event, which gives zero events rather than a failure.
    std::ofstream(log, std::ios::trunc) << R"({"events":[{"timeCreated":")" << c.text
                                        << R"(","level":2,"processId":1}]})";
    const std::vector<Event> stored = Platform::EventLog::ReadEvents("Application");
    ASSERT_EQ(stored.size(), c.ticks ? 1u : 0u);
    if (c.ticks) {
      EXPECT_EQ(stored[0].timeCreated, *c.ticks);
    }

    // As a query's start: an event one tick earlier is left out, one at the start kept.
    if (c.ticks && *c.ticks > 0) {
      // The expected result is {2} alone, although the hand-written pid-1 event sits at the same
      // time. So WriteEvents must replace the file's events rather than add to them.
      ASSERT_TRUE(Platform::EventLog::WriteEvents("Application", {At(*c.ticks - 1, 2, 1), At(*c.ticks, 2, 2)}));
    }
    const std::wstring query = L"*[System[(Level=2) and TimeCreated[@SystemTime >= '" +
                               Platform::FromUtf8(c.text) + L"']]]";
    SetLastError(0);
    EVT_HANDLE handle = EvtQuery(nullptr, L"Application", query.c_str(), EvtQueryChannelPath);
    if (!c.ticks) {
      EXPECT_EQ(handle, nullptr);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_EVT_INVALID_QUERY));
      continue;
    }
    ASSERT_NE(handle, nullptr) << GetLastError();
    // For tick 0 the file still holds the hand-written event with pid 1 at time 0, and ">= 0"
    // keeps it.
    EXPECT_EQ(Pids(handle), *c.ticks > 0 ? std::vector<DWORD>{2} : std::vector<DWORD>{1});
    EvtClose(handle);
  }
}

// The query's own form: a list of levels joined by " or " and the start time, nothing more.
TEST(EventLog, QueriesOfTheOneFormAreReadAndEveryOtherIsRefused) {
  TempSystemRoot root;
  // The levels written are 0, 2, 3 and 255 at kBase, plus a level-2 event one tick too early (pid
  // 5), which every valid query leaves out.
  ASSERT_TRUE(Platform::EventLog::WriteEvents(
      "Application", {At(kBase, 0, 1), At(kBase, 2, 2), At(kBase, 3, 3), At(kBase, 255, 4), At(kBase - 1, 2, 5)}));
  const std::wstring time = L" and TimeCreated[@SystemTime >= '2026-01-02T03:04:05Z']]]";
  const struct {
    std::wstring query;
    std::optional<std::vector<DWORD>> pids;
  } cases[] = {
      {L"*[System[(Level=2)" + time, std::vector<DWORD>{2}},
      {L"*[System[(Level=3 or Level=2)" + time, std::vector<DWORD>{2, 3}},
      {L"*[System[(Level=002 or Level=0 or Level=255)" + time, std::vector<DWORD>{1, 2, 4}},
      {L"*[System[(Level=7)" + time, std::vector<DWORD>{}},
      {L"*[System[(Level=256)" + time, std::nullopt},
      {L"*[System[(Level=2 or Level=999)" + time, std::nullopt},
      {L"*[System[(Level=1000)" + time, std::nullopt},
      {L"*[System[(Level=)" + time, std::nullopt},
      {L"*[System[(Level=-2)" + time, std::nullopt},
      {L"*[System[(Level=\u0662)" + time, std::nullopt},
      {L"*[System[(level=2)" + time, std::nullopt},
      {L"*[System[(Level = 2)" + time, std::nullopt},
      {L"*[System[(Level=2 or)" + time, std::nullopt},
      {L"*[System[(Level=2  or Level=3)" + time, std::nullopt},
      {L"*[System[(Level=2 and Level=3)" + time, std::nullopt},
      {L"*[System[(Level=2 or Level=3 or )" + time, std::nullopt},
      {L"*[System[()" + time, std::nullopt},
      {L"*[System[Level=2" + time, std::nullopt},
      {L" *[System[(Level=2)" + time, std::nullopt},
      {L"*[System[(Level=2)" + time + L"]", std::nullopt},
      {L"*[System[(Level=2)" + time + L" ", std::nullopt},
      {L"*[System[(Level=2) and TimeCreated[@SystemTime >= '2026-01-02T03:04:05Z']]", std::nullopt},
      {L"*[System[(Level=2) and TimeCreated[@SystemTime >= '2026-01-02T03:04:05Z'']]]", std::nullopt},
      {L"*[System[(Level=2) and TimeCreated[@SystemTime >= 2026-01-02T03:04:05Z]]]", std::nullopt},
      {L"*[System[(Level=2) and TimeCreated[@SystemTime > '2026-01-02T03:04:05Z']]]", std::nullopt},
      {L"*[System[(Level=2) and TimeCreated[@SystemTime >= '']]]", std::nullopt},
      {L"*[System[(Level=2) and TimeCreated[@SystemTime >= '2026-01-02T03:04:05Z\u00E9']]]", std::nullopt},
      {L"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Platform::ToUtf8(c.query));
    SetLastError(0);
    EVT_HANDLE handle = EvtQuery(nullptr, L"Application", c.query.c_str(), EvtQueryChannelPath);
    if (!c.pids) {
      EXPECT_EQ(handle, nullptr);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_EVT_INVALID_QUERY));
      continue;
    }
    ASSERT_NE(handle, nullptr) << GetLastError();
    EXPECT_EQ(Pids(handle), *c.pids);
    EvtClose(handle);
  }
}

// The classic reader's view of a stored event.
Event Classic(DWORD number, DWORD id, std::optional<WORD> type, std::string source,
              std::vector<std::string> strings = {}, std::string computer = "HOST-1") {
  // The record number is also the seconds after kBase and the pid. Every classic event here has
  // level 2.
  Event event = At(kBase + number * kSecond, 2, number);
  event.provider = std::move(source);
  event.recordNumber = number;
  event.eventId = id;
  event.eventType = type;
  event.computerName = std::move(computer);
  event.strings = std::move(strings);
  return event;
}

// A copy of the fixed header plus the texts decoded from the variable part that follows it.
struct ParsedRecord {
  EVENTLOGRECORD header;
  std::wstring source, computer;
  std::vector<std::wstring> strings;
};

// Splits one record of a read buffer at `at`, checking the layout's own promises.
ParsedRecord ParseRecord(const std::vector<BYTE>& buffer, size_t at) {
  ParsedRecord parsed{};
  EXPECT_LE(at + sizeof(EVENTLOGRECORD), buffer.size());
  // Copied out of the byte vector, because a record can start at any offset in it.
  std::memcpy(&parsed.header, buffer.data() + at, sizeof parsed.header);
  const EVENTLOGRECORD& header = parsed.header;
  // The layout's fixed signature value.
  EXPECT_EQ(header.Reserved, 0x654c664cu);
  EXPECT_EQ(header.Length % 4, 0u);
  EXPECT_LE(at + header.Length, buffer.size());
  DWORD trailing = 0;
  // The record's length is repeated in its last DWORD, as the classic layout does, so a reader
  // moving backwards can find where the record starts.
  std::memcpy(&trailing, buffer.data() + at + header.Length - sizeof trailing, sizeof trailing);
  EXPECT_EQ(trailing, header.Length);
  // The source and computer names follow the header directly, as consecutive null-terminated
  // UTF-16 strings.
  const auto* text = reinterpret_cast<const wchar_t*>(buffer.data() + at + sizeof(EVENTLOGRECORD));
  parsed.source = text;
  parsed.computer = text + parsed.source.size() + 1;
  // NumStrings strings start at StringOffset, packed one after another with their terminators.
  const auto* strings = reinterpret_cast<const wchar_t*>(buffer.data() + at + header.StringOffset);
  for (WORD i = 0; i < header.NumStrings; ++i) {
    parsed.strings.emplace_back(strings);
    strings += parsed.strings.back().size() + 1;
  }
  return parsed;
}

TEST(EventLog, NewRecordFieldsRoundTripAndOlderLogsReadWithTheirDefaults) {
  TempSystemRoot root;
  // The test checks several things: a comma inside a string, an empty computer name, and an event
  // type of 0 against an absent one. The type's presence must round-trip, not just its value.
  const std::vector<Event> written = {Classic(7, 0xC00003E9, 0, "BugCheck", {"0x0000009f", "a,b"}),
                                      Classic(9, 41, std::nullopt, "Kernel-Power", {}, "")};
  ASSERT_TRUE(Platform::EventLog::WriteEvents("System", written));
  const std::vector<Event> read = Platform::EventLog::ReadEvents("System");
  ASSERT_EQ(read.size(), 2u);
  for (size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].recordNumber, written[i].recordNumber);
    EXPECT_EQ(read[i].eventId, written[i].eventId);
    EXPECT_EQ(read[i].eventType, written[i].eventType);
    EXPECT_EQ(read[i].computerName, written[i].computerName);
    EXPECT_EQ(read[i].strings, written[i].strings);
  }
  // A log of the older form: numbers follow the record before, the rest is absent.
  std::ofstream(root.Path() / "eventlog" / "Application.json", std::ios::trunc)
      << R"({"events":[{"timeCreated":"2026-01-02T03:04:05Z","level":2},)"
      << R"({"timeCreated":"2026-01-02T03:04:05Z","recordNumber":40,"strings":["x",3]},)"
      << R"({"timeCreated":"2026-01-02T03:04:05Z"}]})";
  const std::vector<Event> older = Platform::EventLog::ReadEvents("Application");
  ASSERT_EQ(older.size(), 3u);
  // A missing record number is one more than the record before's, and the first one is 1. So the
  // entries read as 1, then 40 as stored, then 41.
  EXPECT_EQ(older[0].recordNumber, 1u);
  EXPECT_EQ(older[1].recordNumber, 40u);
  EXPECT_EQ(older[2].recordNumber, 41u);
  EXPECT_EQ(older[0].eventId, 0u);
  EXPECT_FALSE(older[0].eventType.has_value());
  // A non-string entry in "strings" reads as an empty string.
  EXPECT_EQ(older[1].strings, (std::vector<std::string>{"x", ""}));
}

TEST(EventLog, ClassicReadsOneRecordAtATimeNewestFirstAfterTheSizeItNeeds) {
  TempSystemRoot root;
  ASSERT_TRUE(Platform::EventLog::WriteEvents(
      "System", {Classic(1, 1001, 1, "BugCheck", {"0x0000009f"}), Classic(2, 41, std::nullopt, "Kernel", {}, "")}));
  // The log name is matched without regard to case.
  HANDLE log = OpenEventLogW(nullptr, L"system");
  ASSERT_NE(log, nullptr) << GetLastError();

  // The buffer starts at header size, so every record forces a size query first. That is why
  // `needed` must exceed the buffer.
  std::vector<BYTE> buffer(sizeof(EVENTLOGRECORD));
  DWORD read = 0, needed = 0;
  std::vector<ParsedRecord> records;
  for (;;) {
    const DWORD flags = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ;
    if (!ReadEventLogW(log, flags, 0, buffer.data(), static_cast<DWORD>(buffer.size()), &read, &needed)) {
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
      EXPECT_GT(needed, buffer.size());
      buffer.resize(needed);
      ASSERT_TRUE(ReadEventLogW(log, flags, 0, buffer.data(), needed, &read, &needed)) << GetLastError();
    }
    EXPECT_EQ(read, reinterpret_cast<const EVENTLOGRECORD*>(buffer.data())->Length);
    records.push_back(ParseRecord(buffer, 0));
    // Shrunk back so the next record again goes through the size query.
    buffer.resize(sizeof(EVENTLOGRECORD));
  }
  // Reading backwards ends after the oldest record with ERROR_HANDLE_EOF.
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  ASSERT_EQ(records.size(), 2u);
  const ParsedRecord& newest = records[0];
  EXPECT_EQ(newest.header.RecordNumber, 2u);
  EXPECT_EQ(newest.header.EventID, 41u);
  // The event type comes from the level (2 gives the error type) when the stored type is absent.
  // The oldest record stores 1, which is the same value.
  EXPECT_EQ(newest.header.EventType, EVENTLOG_ERROR_TYPE);  // the level's, 2
  EXPECT_EQ(newest.source, L"Kernel");
  // An empty stored computer name is replaced by the machine's name.
  EXPECT_EQ(newest.computer, Platform::ComputerName());
  EXPECT_TRUE(newest.strings.empty());
  const ParsedRecord& oldest = records[1];
  EXPECT_EQ(oldest.header.RecordNumber, 1u);
  EXPECT_EQ(oldest.header.EventID, 1001u);
  EXPECT_EQ(oldest.header.EventType, EVENTLOG_ERROR_TYPE);
  // 2026-01-02T03:04:06Z
  EXPECT_EQ(oldest.header.TimeWritten, 1767323046u);
  EXPECT_EQ(oldest.header.TimeGenerated, oldest.header.TimeWritten);
  EXPECT_EQ(oldest.source, L"BugCheck");
  EXPECT_EQ(oldest.computer, L"HOST-1");
  EXPECT_EQ(oldest.strings, std::vector<std::wstring>{L"0x0000009f"});
  EXPECT_TRUE(CloseEventLog(log));
  // A closed handle is no longer valid, so closing it a second time fails.
  EXPECT_FALSE(CloseEventLog(log));
}

TEST(EventLog, ClassicSeeksAndReadsAsManyWholeRecordsAsFitInEitherDirection) {
  TempSystemRoot root;
  std::vector<Event> events;
  // Records 10 to 14 have the same text lengths, so every record has the same size.
  for (DWORD number = 10; number <= 14; ++number) events.push_back(Classic(number, number, 4, "S", {"t"}));
  ASSERT_TRUE(Platform::EventLog::WriteEvents("Application", events));
  const auto numbers = [](HANDLE log, DWORD flags, DWORD offset, DWORD size) {
    std::vector<BYTE> buffer(size);
    DWORD read = 0, needed = 0;
    std::vector<DWORD> got;
    if (!ReadEventLogW(log, flags, offset, buffer.data(), size, &read, &needed)) return got;
    // Each step advances by the record's own Length field, so a truncated read would show up as a
    // bad parse.
    for (size_t at = 0; at < read; at += ParseRecord(buffer, at).header.Length)
      got.push_back(ParseRecord(buffer, at).header.RecordNumber);
    return got;
  };
  // An empty server name counts as the local machine, like a null one.
  HANDLE log = OpenEventLogW(L"", L"Application");
  ASSERT_NE(log, nullptr);
  std::vector<BYTE> one(4096);
  DWORD read = 0, needed = 0;
  // A seek read starts at record 12. The 4096-byte buffer holds all the rest, so 12, 13 and 14
  // come back together.
  ASSERT_TRUE(ReadEventLogW(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 12, one.data(), 4096, &read, &needed));
  const DWORD size = ParseRecord(one, 0).header.Length;
  EXPECT_EQ(read, 3 * size);  // 12, 13 and 14
  // Two records and a half fit two; a sequential read goes on from the last record read.
  EXPECT_EQ(numbers(log, EVENTLOG_SEEK_READ | EVENTLOG_BACKWARDS_READ, 13, 2 * size + size / 2),
            (std::vector<DWORD>{13, 12}));
  // The last read ended at 12, so reading backwards gives 11 and 10. The next forward read starts
  // after 10 and gives 11 through 14.
  EXPECT_EQ(numbers(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, 4096), (std::vector<DWORD>{11, 10}));
  EXPECT_EQ(numbers(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, 4096), (std::vector<DWORD>{11, 12, 13, 14}));

  const struct {
    DWORD flags, offset, error;
  } refused[] = {
      {EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, ERROR_HANDLE_EOF},
      {EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 9, ERROR_INVALID_PARAMETER},
      {EVENTLOG_SEQUENTIAL_READ, 0, ERROR_INVALID_PARAMETER},
      {EVENTLOG_SEQUENTIAL_READ | EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 0, ERROR_INVALID_PARAMETER},
      {EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ | EVENTLOG_BACKWARDS_READ, 0, ERROR_INVALID_PARAMETER},
      {EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ | 0x100, 0, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : refused) {
    SetLastError(0);
    EXPECT_FALSE(ReadEventLogW(log, c.flags, c.offset, one.data(), 4096, &read, &needed));
    EXPECT_EQ(GetLastError(), c.error) << c.flags << " " << c.offset;
  }
  EXPECT_TRUE(CloseEventLog(log));

  // An unknown log opens "Application", as on Windows; another machine is not reachable.
  log = OpenEventLogW(nullptr, L"NoSuchLog");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(numbers(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, 4096).size(), 5u);
  EXPECT_TRUE(CloseEventLog(log));
  EXPECT_EQ(OpenEventLogW(L"\\\\other", L"System"), nullptr);
  EXPECT_EQ(OpenEventLogW(nullptr, L"..\\x"), nullptr);
}

TEST(EventLog, AppendNumbersTheNextRecordAndLeavesDamagedLogsAlone) {
  TempSystemRoot root;
  const auto log = root.Path() / "eventlog" / "System.json";
  // This first Append creates the file, which is then overwritten by hand.
  ASSERT_TRUE(Platform::EventLog::Append("System", Classic(0, 1, 1, "A")));
  // A record the reader skips stays in the file.
  std::ofstream(log, std::ios::trunc) << R"({"events":[{"timeCreated":"2026-01-02T03:04:05Z","recordNumber":5},)"
                                      << R"({"bogus":true}]})";
  // A record number of 0 is assigned on append: one more than the last readable record, so 6 here.
  // A number given in the event, like C's 20, is kept.
  ASSERT_TRUE(Platform::EventLog::Append("System", Classic(0, 2, 1, "B")));
  ASSERT_TRUE(Platform::EventLog::Append("System", Classic(20, 3, 1, "C")));
  const std::vector<Event> events = Platform::EventLog::ReadEvents("System");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].recordNumber, 6u);
  EXPECT_EQ(events[1].provider, "B");
  EXPECT_EQ(events[2].recordNumber, 20u);
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Append rewrites the file but keeps the entry the reader skips.
  EXPECT_NE(text.find("bogus"), std::string::npos);

  std::ofstream(log, std::ios::trunc) << "not json";
  SetLastError(0);
  // A file that does not parse makes Append fail with ERROR_INVALID_DATA, and the file is left
  // byte for byte as it was.
  EXPECT_FALSE(Platform::EventLog::Append("System", Classic(0, 4, 1, "D")));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  std::ifstream damaged(log);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(damaged)), std::istreambuf_iterator<char>()), "not json");
}

}  // namespace
