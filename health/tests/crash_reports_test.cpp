/*
 * Tests crash-report helpers under a temporary system root. The cases cover the OS build range
 * check and the parsing of "Application Error" records, including damaged ones. They also cover
 * reading a process id from a dump file name, matching WER dumps to event log records by pid and
 * time, and removing dumps. Records are written with the event log helper and read back as raw
 * bytes, so the parser sees what the classic reader returns.
 */
#include "health/crash_reports.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/core/clock.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/processes/os_version.h"
#include "platform/tracing/event_log.h"
#include "platform/testing/temp_root.h"

namespace Velqa {
namespace {

// Only the build number decides: 6.3.14393 and 11.0.18363 are in range, 10.0.19045 is not. Both
// ends, 14393 and 18363, are inclusive.
TEST(CrashReports, BuildRangeIgnoresMajorAndMinorVersion) {
  Platform::Testing::TempSystemRoot root;
  const struct {
    DWORD major, minor, build;
    bool inRange;
  } cases[] = {
      {10, 0, 14392, false}, {10, 0, 14393, true},  {10, 0, 17763, true},
      {10, 0, 18363, true},  {10, 0, 18364, false}, {10, 0, 19045, false},
      {6, 3, 14393, true},   {11, 0, 18363, true},  {6, 3, 9600, false},
  };
  for (const auto& c : cases) {
    Platform::OsVersion version;
    version.major = c.major, version.minor = c.minor, version.build = c.build;
    Platform::WriteOsVersion(version);
    EXPECT_EQ(IsWindowsBuild14393To18363(), c.inRange) << c.major << "." << c.minor << "." << c.build;
  }
}

}  // namespace
}  // namespace Velqa

namespace Velqa::Health::AppDumps {
namespace {

namespace fs = std::filesystem;

// The insertion strings of an "Application Error" record of process `pid`,
// started `uptime` seconds before `written` (FILETIME ticks).
std::vector<std::string> ApplicationErrorStrings(DWORD pid, ULONGLONG written, std::uint64_t uptime) {
  // Uptime is in seconds and FILETIME ticks are 100 ns, so 60 s puts the start 600,000,000 ticks
  // before `written`. The pid and start time go in as the last two strings, in hex.
  const ULONGLONG started = written - uptime * 10000000ULL;
  return {"crasher.exe", "1.2.3.4", "65a1b2c3", "crasher.exe", "1.2.3.4", "65a1b2c3", "c0000005",
          "0000000000001234", fmt::format("{:x}", pid), fmt::format("{:x}", started)};
}

Platform::EventLog::Event ApplicationErrorEvent(ULONGLONG time, std::vector<std::string> strings,
                                                std::string source = "Application Error", DWORD id = 1000) {
  Platform::EventLog::Event event;
  event.timeCreated = time;
  event.level = 2;
  event.provider = std::move(source);
  event.eventId = id;
  event.strings = std::move(strings);
  return event;
}

// The record as the classic reader hands it out, for parsing on its own.
std::vector<std::uint8_t> RecordBytes(const Platform::EventLog::Event& event) {
  // A fresh root gives an empty log, so the first record read backwards is the one just appended.
  // Returning false stops after it, and exactly record.Length bytes are copied.
  Platform::Testing::TempSystemRoot root;
  EXPECT_TRUE(Platform::EventLog::Append("Application", event));
  std::vector<std::uint8_t> bytes;
  EventLog::ReadBackwards(L"Application", [&bytes](const EventLog::Record& record) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(&record);
    bytes.assign(begin, begin + record.Length);
    return false;
  });
  return bytes;
}

// Success and failure both become a string, so each case needs a single EXPECT_EQ.
std::string ParseOutcome(const std::vector<std::uint8_t>& bytes) {
  try {
    const ApplicationError error = ParseApplicationError(*reinterpret_cast<const EventLog::Record*>(bytes.data()));
    return fmt::format("pid {} code {:#x} offset {:#x}", error.processId, error.exceptionCode, error.faultOffset);
  } catch (const std::exception& error) {
    return error.what();
  }
}

TEST(ApplicationErrorRecords, ParseChecksKindAndEveryStringAgainstTheRecord) {
  const auto strings = ApplicationErrorStrings(0x4d2, 134117966450000000ULL, 60);
  const auto good = RecordBytes(ApplicationErrorEvent(134117966450000000ULL, strings));
  ASSERT_FALSE(good.empty());
  // The pid string "4d2" is 1234 in decimal, and the offset string "0000000000001234" parses as
  // 0x1234.
  EXPECT_EQ(ParseOutcome(good), "pid 1234 code 0xc0000005 offset 0x1234");
  // The provider name is compared without regard to case. The time 1 is irrelevant to parsing.
  EXPECT_EQ(ParseOutcome(RecordBytes(ApplicationErrorEvent(1, strings, "APPLICATION ERROR"))),
            "pid 1234 code 0xc0000005 offset 0x1234");
  EXPECT_EQ(ParseOutcome(RecordBytes(ApplicationErrorEvent(1, strings, "Application Hang"))),
            "not an Application Error record");
  EXPECT_EQ(ParseOutcome(RecordBytes(ApplicationErrorEvent(1, strings, "Application Error", 1001))),
            "not an Application Error record");
  // Nine strings, one short of the ten built above, are rejected.
  EXPECT_EQ(ParseOutcome(RecordBytes(ApplicationErrorEvent(1, {strings.begin(), strings.begin() + 9}))),
            "insufficient log record strings");

  // Offsets and counts from a damaged log never lead outside the record.
  auto corrupt = [&good](auto change) {
    // Only the header is copied out, edited and copied back; the string bytes after it stay as
    // they were.
    std::vector<std::uint8_t> bytes = good;
    EventLog::Record record;
    std::memcpy(&record, bytes.data(), sizeof record);
    change(record, bytes);
    std::memcpy(bytes.data(), &record, sizeof record);
    return ParseOutcome(bytes);
  };
  // An offset far past the end, an offset of 0 and an offset of 8 (inside the header) are all
  // rejected with the same message.
  EXPECT_EQ(corrupt([](EventLog::Record& r, auto&) { r.StringOffset = 0x7FFFFFF0; }),
            "insufficient log record strings");
  EXPECT_EQ(corrupt([](EventLog::Record& r, auto&) { r.StringOffset = 0; }), "insufficient log record strings");
  EXPECT_EQ(corrupt([](EventLog::Record& r, auto&) { r.StringOffset = 8; }), "insufficient log record strings");
  EXPECT_EQ(corrupt([](EventLog::Record& r, auto& bytes) {
              // The last string loses its terminator at the record's end.
              r.Length = static_cast<DWORD>(bytes.size() - 3 * sizeof(wchar_t));
            }),
            "insufficient log record strings");
}

TEST(ApplicationErrorRecords, DumpProcessIdComesFromTheName) {
  // The pid is the leading decimal digits between ".exe." and the rest of the name: "12abc" gives
  // 12. A name without ".exe.", or with nothing after it, gives 0.
  const std::pair<const wchar_t*, std::uint32_t> cases[] = {
      {L"C:\\WER\\1.0\\tarvex.exe\\tarvex.exe.1234.dmp", 1234}, {L"crash.dmp", 0}, {L"a.b.dmp", 0},
      {L"x.exe.12abc.dmp", 12}, {L"x.exe..dmp", 0}, {L"dmp", 0}};
  for (const auto& [path, pid] : cases) EXPECT_EQ(GetDumpProcessId(path), pid) << Platform::ToUtf8(path);
}

class CrashDumpFolderTest : public ::testing::Test {
 protected:
  // A dump in "<WER>\<version>\crasher.exe", written `ticks` after kWritten.
  std::wstring MakeDump(const std::string& version, const std::string& name, ULONGLONG written) {
    // Both the access and modification times are set to `written`, and the returned path is the
    // Windows form of the host file.
    const fs::path folder = Platform::SystemRoot() / "drive_c" / "WER" / version / "crasher.exe";
    fs::create_directories(folder);
    const fs::path host = folder / name;
    std::ofstream(host) << "core";
    const timespec times[2] = {Platform::TimespecFromTicks(written), Platform::TimespecFromTicks(written)};
    ::utimensat(AT_FDCWD, host.c_str(), times, 0);
    return Platform::ToWindowsPath(host);
  }
  // One second in 100-ns FILETIME ticks.
  static constexpr ULONGLONG kSecond = 10000000;
  static constexpr ULONGLONG kWritten = 134117966450000000ULL;
  Platform::Testing::TempSystemRoot m_root;
};

// A record matches when its pid equals the pid in the dump name and it lies less than 15 s from
// the dump's time, on either side. Without a match, the details stay 0 or empty, but the file name
// and version still come from the path.
TEST_F(CrashDumpFolderTest, EventRecordsMatchByProcessWithinFifteenSeconds) {
  struct Case {
    std::int64_t offsetSeconds;  // record time minus dump time
    DWORD pid;
    bool matches;
  } cases[] = {{0, 1234, true}, {14, 1234, true}, {-14, 1234, true}, {15, 1234, false},
               {-15, 1234, false}, {0, 999, false}};
  for (const Case& c : cases) {
    // This root shadows m_root, so each case has a log and a WER folder holding only its own
    // record and dump.
    Platform::Testing::TempSystemRoot root;  // a log of its own per case
    MakeDump("1.0.0.0", "crasher.exe.1234.dmp", kWritten);
    const ULONGLONG time = kWritten + c.offsetSeconds * static_cast<std::int64_t>(kSecond);
    ASSERT_TRUE(Platform::EventLog::Append("Application",
                                           ApplicationErrorEvent(time, ApplicationErrorStrings(c.pid, time, 60))));
    const auto dumps = Gather(L"C:\\WER", nullptr);
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(dumps[0].exceptionCode, c.matches ? 0xC0000005u : 0u) << c.offsetSeconds << " " << c.pid;
    EXPECT_EQ(dumps[0].appUptime, c.matches ? 60u : 0u);
    EXPECT_EQ(dumps[0].appVersion, c.matches ? "1.2.3.4" : "");
    EXPECT_EQ(dumps[0].fileName, "crasher.exe");
    EXPECT_EQ(dumps[0].productVersion, "1.0.0.0");
  }
}

TEST_F(CrashDumpFolderTest, OlderRecordEndsTheSearchAndNamesWithoutPidMatchNothing) {
  const std::wstring dump = MakeDump("nodata", "crasher.exe.1234.dmp", kWritten);
  // Read backwards, the later record comes first: 16 s older than the dump, it
  // ends the search before the matching one below it is looked at.
  ASSERT_TRUE(Platform::EventLog::Append("Application",
                                         ApplicationErrorEvent(kWritten, ApplicationErrorStrings(1234, kWritten, 1))));
  Dump before{dump};
  EXPECT_TRUE(GatherDetailsFromEventLog(before));
  // The stopper is 16 s older than the dump, just past the 15 s window.
  const ULONGLONG stopper = kWritten - 16 * kSecond;
  ASSERT_TRUE(Platform::EventLog::Append("Application", ApplicationErrorEvent(stopper, {}, "Other", 7)));
  Dump found{dump};
  EXPECT_FALSE(GatherDetailsFromEventLog(found));

  MakeDump("nodata", "crash.dmp", kWritten);
  // The filter keeps only the pid-less "crash.dmp", so the earlier matching dump in the same
  // folder is not gathered.
  std::vector<Dump> dumps = Gather(L"C:\\WER", [](const std::wstring& path) { return path.find(L"crash.dmp") != std::wstring::npos; });
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].exceptionCode, 0u);
  // The name carries no pid, so no record matches and the exception code stays 0.
  EXPECT_EQ(dumps[0].productVersion, "") << "\"nodata\" stands for no version";
}

TEST_F(CrashDumpFolderTest, RemoveDumpDeletesOnlyRegularFilesInsideTheFolder) {
  const std::wstring dump = MakeDump("1.0.0.0", "crasher.exe.1.dmp", kWritten);
  const fs::path wer = m_root.DriveC() / "WER";
  std::ofstream(m_root.DriveC() / "outside.dmp") << "keep";
  fs::create_symlink(m_root.DriveC() / "outside.dmp", wer / "1.0.0.0" / "crasher.exe" / "link.dmp");
  fs::create_directory_symlink(m_root.DriveC(), wer / "planted");
  // The refused paths are a file symlink to a target outside the folder, a path through a
  // directory symlink, a file outside the WER folder, and a directory. Each throws, and the
  // outside file survives.
  for (const wchar_t* refused : {L"C:\\WER\\1.0.0.0\\crasher.exe\\link.dmp", L"C:\\WER\\planted\\outside.dmp",
                                 L"C:\\outside.dmp", L"C:\\WER\\1.0.0.0"}) {
    EXPECT_THROW(RemoveDump(refused, L"C:\\WER"), std::system_error) << Platform::ToUtf8(refused);
  }
  EXPECT_TRUE(fs::exists(m_root.DriveC() / "outside.dmp"));

  // Both links are removed first so that, after the dump goes, every folder up to the WER folder
  // is empty.
  fs::remove(wer / "1.0.0.0" / "crasher.exe" / "link.dmp");
  fs::remove(wer / "planted");
  RemoveDump(dump, L"C:\\WER");
  EXPECT_FALSE(fs::exists(wer)) << "the emptied folders up to the WER folder go";
  EXPECT_TRUE(fs::exists(m_root.DriveC()));
}

}  // namespace
}  // namespace Velqa::Health::AppDumps
