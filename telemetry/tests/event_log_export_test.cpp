/*
 * Tests EventLogExport, which writes selected event-log records as CSV lines to EventlogCsv.csv
 * under the logs folder, and EventLogRec, which parses one raw record. Records go into a test
 * event log inside a temporary system root. Their ages are taken from one clock reading, and the
 * expected lines are built from the same reading. The cases pin the filters by source, event id,
 * type and age, the newest-first order, the replacement of an earlier file, the per-pass record
 * limit and the bounds kept while reading insertion strings.
 */
#include "telemetry/event_log_export.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"
#include "platform/tracing/event_log.h"

namespace Velqa::Tarvex {
namespace {

using Platform::EventLog::Event;

const std::wstring kLogs = L"C:\\ProgramData\\Tarvex SDK\\logs";
// The count of 100 ns ticks from 1601 to 1970, which turns Unix seconds into FILETIME time.
constexpr unsigned long long kTicksTo1970 = 116444736000000000ULL;

// One clock reading for the records and the expected texts, so a second passing between them changes nothing.
const std::time_t kExportTestNow = std::time(nullptr);

// An event `age` seconds old; its record number is its place in the list.
Event Record(const char* source, DWORD id, WORD type, long age, std::vector<std::string> strings = {"0x0000009f"}) {
  Event event;
  // For example, age 100 gives (now − 100) × 10,000,000 + kTicksTo1970.
  event.timeCreated = (static_cast<unsigned long long>(kExportTestNow - age)) * 10000000ULL + kTicksTo1970;
  event.provider = source;
  event.eventId = id;
  event.eventType = type;
  event.computerName = "HOST-1";
  event.strings = std::move(strings);
  return event;
}

class EventLogExportTest : public ::testing::Test {
 protected:
  EventLogExportTest() {
    std::filesystem::path host;
    // m_root is already built here, because members are initialised before the constructor body
    // runs, so the path maps into its temporary root.
    EXPECT_TRUE(Platform::ToHostPath(kLogs + L"\\EventlogCsv.csv", host));
    m_csv = host;
    std::filesystem::create_directories(host.parent_path());
  }

  std::string Csv() const {
    std::ifstream in(m_csv, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // The lines without their CR LF, which each must end with.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string text = Csv();
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find("\r\n", at);
      EXPECT_NE(end, std::string::npos) << "a line without CR LF";
      // Stops at a text with no CR LF after recording the failure, instead of looping forever.
      if (end == std::string::npos) break;
      lines.push_back(text.substr(at, end - at));
      at = end + 2;
    }
    return lines;
  }

  static std::string Time(long age) {
    char text[32];
    const std::time_t time = kExportTestNow - age;
    std::tm parts{};
    // Expected times are UTC, to the second, with no zone suffix.
    gmtime_r(&time, &parts);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return text;
  }

  Platform::Testing::TempSystemRoot m_root;
  std::filesystem::path m_csv;
};

TEST_F(EventLogExportTest, BugCheckRecordsAndThenErrorReportingRecordsNewestFirst) {
  ASSERT_TRUE(Platform::EventLog::WriteEvents(
      "System", {Record("BugCheck", 1001, 1, 20 * 86400),  // older than the 14 days
                 Record("BugCheck", 1001, 1, 3600), Record("Kernel-Power", 41, 1, 3000),
                 Record("BugCheck", 1002, 1, 2000), Record("BugCheck", 0xC00003E9, 2, 1000),  // warning: masked out
                 Record("BugCheck", 1001, 1, 100, {"0x0000009f", "a,b"})}));
  ASSERT_TRUE(Platform::EventLog::WriteEvents(
      "Application", {Record("Windows Error Reporting", 1001, 4, 500, {"crash", "app.exe"}),
                      Record("Windows Error Reporting", 1001, 2, 400),  // warning: masked out
                      Record("Windows Error Reporting", 1001, 0, 300, {}),  // type 0 passes
                      Record("Application Error", 1000, 4, 200)}));
  EventLogExport exporter(kLogs);
  EXPECT_EQ(exporter.Export(14), 0u);
  // Kept: the two BugCheck 1001 errors within 14 days (record numbers 6 and 2), then the two
  // Windows Error Reporting records (3 and 1), each log newest first. Dropped: the 20-day-old
  // record, Kernel-Power, id 1002, the warnings and Application Error. Each insertion string is
  // followed by " && ", and a comma inside one is written as it is.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         EventLogExport::kHeader,
                         "System,6,Error," + Time(100) + ",1001,BugCheck,HOST-1,0x0000009f && a,b && ",
                         "System,2,Error," + Time(3600) + ",1001,BugCheck,HOST-1,0x0000009f && ",
                         "Application,3,Critical," + Time(300) + ",1001,Windows Error Reporting,HOST-1,",
                         "Application,1,Information," + Time(500) + ",1001,Windows Error Reporting,HOST-1,crash && app.exe && ",
                     }));

  // The next export replaces the file, as it does one an earlier run left.
  ASSERT_TRUE(Platform::EventLog::WriteEvents("Application", {}));
  EXPECT_EQ(exporter.Export(14), 0u);
  // With the Application log emptied, the header and the two System lines remain, so the file was
  // rewritten and not appended to.
  EXPECT_EQ(Lines().size(), 3u);
  std::ofstream(m_csv, std::ios::trunc) << "System,1,Error,old line\r\n";
  EventLogExport afterRestart(kLogs);
  // A new exporter also replaces a file that holds only a stale line, putting the header first.
  EXPECT_EQ(afterRestart.Export(14), 0u);
  EXPECT_EQ(Lines().front(), EventLogExport::kHeader);
  EXPECT_EQ(Lines().size(), 3u);
}

TEST_F(EventLogExportTest, WithoutABugCheckTheApplicationLogIsNotReadAndTheDaysAreChecked) {
  ASSERT_TRUE(Platform::EventLog::WriteEvents("System", {Record("Kernel-Power", 41, 1, 10)}));
  ASSERT_TRUE(Platform::EventLog::WriteEvents("Application", {Record("Windows Error Reporting", 1001, 4, 10)}));
  EventLogExport exporter(kLogs);
  EXPECT_EQ(exporter.Export(14), 0u);
  EXPECT_TRUE(std::filesystem::exists(m_csv));
  // Without a BugCheck record the export succeeds but leaves an empty file, with no header and no
  // Application line.
  EXPECT_EQ(Csv(), "");

  std::uint32_t exported = 7;
  for (const std::int32_t days : {0, 366, -1}) {
    // Days of 0, 366 and −1 are refused with 87, and exported is reset from its preset 7 to 0.
    EXPECT_EQ(exporter.ExportSource(L"System", L"BugCheck", 1, {1001}, days, exported), 87u) << days;
    EXPECT_EQ(exported, 0u);
  }
  ASSERT_TRUE(Platform::EventLog::WriteEvents("System", {Record("BugCheck", 1001, 1, 364 * 86400)}));
  // 365 days is accepted, and a record 364 days old falls inside it.
  EXPECT_EQ(exporter.ExportSource(L"System", L"BugCheck", 1, {1001}, 365, exported), 0u);
  EXPECT_EQ(exported, 1u);
}

TEST_F(EventLogExportTest, OnePassTakesAtMostOneRecordOverTheLimit) {
  std::vector<Event> events(EventLogExport::kRecordLimit + 5, Record("BugCheck", 1001, 1, 60));
  ASSERT_TRUE(Platform::EventLog::WriteEvents("System", events));
  EventLogExport exporter(kLogs);
  std::uint32_t exported = 0;
  EXPECT_EQ(exporter.ExportSource(L"System", L"BugCheck", 1, {1001}, 14, exported), 0u);
  // With kRecordLimit + 5 matches, one pass stops only after passing the limit. For example, a
  // limit of L exports L + 1 records and writes L + 2 lines with the header.
  EXPECT_EQ(exported, EventLogExport::kRecordLimit + 1);
  EXPECT_EQ(Lines().size(), EventLogExport::kRecordLimit + 2);  // with the header
}

// A record as the reader would get it, with its strings where `stringOffset` says.
std::vector<BYTE> RawRecord(DWORD stringOffset, WORD strings, const std::wstring& tail) {
  // Header first, then the source, the computer name and the caller's tail as wide strings. Length
  // covers every byte, and the header is copied in last so it sees the final size.
  std::vector<BYTE> bytes(sizeof(EVENTLOGRECORD));
  const std::wstring texts = std::wstring(L"BugCheck") + L'\0' + L"HOST" + L'\0' + tail;
  const std::size_t at = bytes.size();
  bytes.resize(at + texts.size() * sizeof(wchar_t));
  std::memcpy(bytes.data() + at, texts.data(), texts.size() * sizeof(wchar_t));
  EVENTLOGRECORD header{};
  header.Length = static_cast<DWORD>(bytes.size());
  header.RecordNumber = 9;
  header.EventID = 1001;
  header.EventType = 1;
  header.NumStrings = strings;
  header.StringOffset = stringOffset;
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

TEST(EventLogRecTest, InsertionStringsStayInsideTheRecord) {
  // "BugCheck" plus its terminator is 9 characters and "HOST" plus its terminator is 5, so the
  // strings start 14 wide characters past the header.
  const DWORD strings = sizeof(EVENTLOGRECORD) + 14 * sizeof(wchar_t);  // past "BugCheck\0HOST\0"
  const struct {
    std::vector<BYTE> record;
    std::wstring message;
  } cases[] = {
      {RawRecord(strings, 2, std::wstring(L"a") + L'\0' + L"b" + L'\0'), L"a && b && "},
      {RawRecord(strings, 1, std::wstring(L"a") + L'\0' + L"b" + L'\0'), L"a && "},
      {RawRecord(strings, 3, std::wstring(L"a") + L'\0'), L"a && "},     // fewer than it claims
      {RawRecord(strings, 1, L"unterminated"), L"unterminated && "},      // cut at the record's end
      {RawRecord(0xFFFFFFF0, 1, std::wstring(L"a") + L'\0'), L""},         // outside the record
      {RawRecord(8, 1, std::wstring(L"a") + L'\0'), L""},                  // inside the header
      {RawRecord(strings, 0, std::wstring(L"a") + L'\0'), L""},
  };
  for (const auto& c : cases) {
    EventLogRec record(L"System");
    record.Parse(c.record);
    EXPECT_EQ(record.SourceName(), L"BugCheck");
    EXPECT_EQ(record.ComputerName(), L"HOST");
    EXPECT_EQ(record.GetInsertionStrings(), c.message);
  }
  // A buffer shorter than the record it starts keeps the values read before.
  EventLogRec record(L"System");
  record.Parse(RawRecord(strings, 1, std::wstring(L"a") + L'\0'));
  std::vector<BYTE> cut = RawRecord(strings, 1, std::wstring(L"zz") + L'\0');
  // One byte short of the Length its own header claims.
  cut.resize(cut.size() - 1);
  record.Parse(cut);
  EXPECT_EQ(record.GetInsertionStrings(), L"a && ");
}

}  // namespace
}  // namespace Velqa::Tarvex
