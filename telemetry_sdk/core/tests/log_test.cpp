/*
 * Tests the library's log writer. It covers how LogMessage timestamps and ends lines, and how
 * TelemetryLogWriter opens, appends to, restarts and rotates its file. It also covers the banner
 * WriteLogBanner writes and how MaskCommandLineSecrets hides the hand-over token. LibraryLog opens
 * a log for a test and reads back its bytes, files and messages. TempSystemRoot gives the tests
 * that open the writer themselves a private C: drive.
 */
#include "telemetry_sdk/core/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "platform/files/file.h"
#include "platform/files/module.h"
#include "platform/files/version_resource.h"
#include "platform/processes/os_version.h"
#include "platform/testing/temp_root.h"
#include "telemetry_sdk/core/tests/library_log.h"

namespace Velqa::Telemetry {
namespace {

using Testing::LibraryLog;
// Every log file is expected to start with these three bytes, exactly once.
const std::string kMark = "\xEF\xBB\xBF";

TEST(TelemetryLog, LinesCarryTheLocalTimeAndEndOnceWithCrLf) {
  LibraryLog log;
  // The trailing pair of CRLFs collapses to one, and the wide and the narrow argument come out as
  // the same bytes.
  LogMessage(L"[i] [Init] %s and %S\r\n\r\n", L"wide \u00e9", "narrow \xc3\xa9");
  // The embedded CRLF stays as it is and the bare final LF becomes CRLF.
  LogMessage(L"[w] two\r\nlines\n");
  const std::string bytes = log.Bytes();
  ASSERT_EQ(bytes.substr(0, 3), kMark);
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \| )");
  // The timestamp prefix "yyyy/mm/dd hh:mm:ss.mmm | " is 10 + 1 + 12 + 3 = 26 bytes, read right
  // after the mark.
  EXPECT_TRUE(std::regex_search(bytes.substr(3, 26), line)) << bytes;
  // The "2" after the CRLF is the start of the next line's year, which proves the first message
  // ended with a single CRLF.
  EXPECT_NE(bytes.find(" | [i] [Init] wide \xc3\xa9 and narrow \xc3\xa9\r\n2"), std::string::npos) << bytes;
  // The last 16 bytes are "[w] two" (7), CRLF (2), "lines" (5) and CRLF (2).
  EXPECT_EQ(bytes.substr(bytes.size() - 16), "[w] two\r\nlines\r\n");
}

TEST(TelemetryLog, MessagesWithoutAnOpenFileAreDroppedAndBadFormatsAreLoggedAsSuch) {
  Platform::Testing::TempSystemRoot root;
  // No file is open yet, so this line is dropped rather than kept for later.
  LogMessage(L"[i] before the start");
  TelemetryLogWriter::Instance().Open(L"C:\\Logs\\Qov.log");
  // The unknown %y makes formatting fail, and the writer logs an error line holding the raw format
  // string instead.
  LogMessage(L"[i] bad %y %s", L"x");
  TelemetryLogWriter::Instance().Close();
  std::ifstream in(root.DriveC() / "Logs/Qov.log", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("before the start"), std::string::npos);
  EXPECT_NE(bytes.find("| [e] Logger FormatV exception ...; format string: [i] bad %y %s\r\n"), std::string::npos);
}

TEST(TelemetryLog, AFileWithoutTheByteOrderMarkStartsAgainAndOneWithItIsAppendedTo) {
  Platform::Testing::TempSystemRoot root;
  std::filesystem::create_directories(root.DriveC() / "Logs");
  const struct {
    std::string before;
    std::string kept;
  } cases[] = {{"old text without a mark\r\n", ""}, {kMark + "kept\r\n", "kept\r\n"}, {"\xEF\xBB", ""}, {"", ""}};
  for (const auto& c : cases) {
    std::ofstream(root.DriveC() / "Logs/Qov.log", std::ios::binary) << c.before;
    TelemetryLogWriter::Instance().Open(L"C:\\Logs\\Qov.log");
    LogMessage(L"[i] new");
    TelemetryLogWriter::Instance().Close();
    std::ifstream in(root.DriveC() / "Logs/Qov.log", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Checked before substr, so a short file fails here instead of being compared as a truncated
    // string.
    ASSERT_GE(bytes.size(), 3u + c.kept.size());
    EXPECT_EQ(bytes.substr(0, 3 + c.kept.size()), kMark + c.kept) << c.before;
    // No second mark may appear, so appending to a file must not write the mark again.
    EXPECT_EQ(bytes.find(kMark, 3), std::string::npos);
    EXPECT_EQ(bytes.substr(bytes.size() - 9), "[i] new\r\n");
  }
}

TEST(TelemetryLog, AFullFileMovesToOneBackupUnlessAnotherHolderRotates) {
  LibraryLog log;
  auto& writer = TelemetryLogWriter::Instance();
  // A 4096-byte limit forces rotation within 200 lines of roughly 100 bytes each, and the small
  // checkInterval makes the writer look at the size often.
  writer.sizeLimit = 4096;
  writer.checkInterval = 10;
  const std::string padding(60, 'x');
  for (int i = 0; i < 200; ++i) LogMessage(L"[i] line %d %S", i, padding.c_str());
  // Rotation moves the full file to the single backup Qov.logA.log and removes the lock file
  // afterwards.
  ASSERT_TRUE(std::filesystem::exists(log.File("Qov.logA.log")));
  EXPECT_FALSE(std::filesystem::exists(log.File("Qov.log.lck")));
  for (const char* name : {"Qov.log", "Qov.logA.log"}) {
    const std::string bytes = log.Bytes(name);
    EXPECT_EQ(bytes.substr(0, 3), kMark) << name;
    // Each file may overrun the limit only by what is written between size checks; the bound
    // allows 11 lines of up to 120 bytes.
    EXPECT_LT(bytes.size(), 4096u + 11 * 120) << name;
  }
  EXPECT_NE(log.Bytes().find("line 199 "), std::string::npos);

  // While another holder has the lock file, the file only grows.
  const std::uintmax_t before = std::filesystem::file_size(log.File());
  // Share mode 0 holds the lock file exclusively, as another holder rotating the log would.
  HANDLE held = CreateFileW(L"C:\\Logs\\Qov.log.lck", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::string backup = log.Bytes("Qov.logA.log");
  for (int i = 0; i < 200; ++i) LogMessage(L"[i] held %d %S", i, padding.c_str());
  EXPECT_EQ(log.Bytes("Qov.logA.log"), backup);
  // With rotation blocked, all 200 lines of at least 80 bytes each stay in the current file.
  EXPECT_GT(std::filesystem::file_size(log.File()), before + 200 * 80);
  CloseHandle(held);

  // Rotation switched off by either special limit.
  writer.sizeLimit = 0;
  // With sizeLimit 0 the writer does not rotate, so 50 more lines leave the backup unchanged.
  for (int i = 0; i < 50; ++i) LogMessage(L"[i] unlimited %d %S", i, padding.c_str());
  EXPECT_EQ(log.Bytes("Qov.logA.log"), backup);
}

TEST(TelemetryLog, TheBannerNamesTheModuleVersionAndTheWindowsVersion) {
  LibraryLog log;
  Platform::WriteOsVersion({10, 0, 19045});
  WriteLogBanner(GetModuleHandleW(nullptr));
  wchar_t self[4096];
  GetModuleFileNameW(nullptr, self, 4096);
  const DWORD size = GetFileVersionInfoSizeW(self, nullptr);
  std::vector<BYTE> data(size);
  ASSERT_TRUE(GetFileVersionInfoW(self, 0, size, data.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<LPVOID*>(&fixed), &length));
  // Rebuilds the dotted version from the high and low words of dwFileVersionMS and then of
  // dwFileVersionLS, so 0x00010002 and 0x00030004 give 1.2.3.4.
  const std::string version = std::to_string(fixed->dwFileVersionMS >> 16) + "." +
                              std::to_string(fixed->dwFileVersionMS & 0xFFFF) + "." +
                              std::to_string(fixed->dwFileVersionLS >> 16) + "." +
                              std::to_string(fixed->dwFileVersionLS & 0xFFFF);
  // The banner is exactly two lines: the module version first, then the Windows version set by
  // WriteOsVersion.
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Module v" + version, "Windows v10.0.19045"}));
}

TEST(TelemetryLog, AModuleWithoutAVersionStillGetsTheWindowsLine) {
  LibraryLog log;
  Platform::WriteOsVersion({10, 0, 22631});
  // The platform library carries no version of its own.
  HMODULE platform = nullptr;
  // FROM_ADDRESS returns the module that contains CreateFileW's address, which serves here as a
  // module without a version resource.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&CreateFileW),
                                 &platform));
  WriteLogBanner(platform);
  // Without a version resource the Module line is left out, but the Windows line is still written.
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Windows v10.0.22631"}));
}

TEST(TelemetryLog, TheTwinsHandOverTokenIsMasked) {
  const struct {
    std::wstring line;
    std::wstring shown;
  } cases[] = {
      {L"\"C:\\P\\tarvex.exe\" run --swap-token=X --other", L"\"C:\\P\\tarvex.exe\" run --swap-token=*** --other"},
      {L"tarvex.exe \"--swap-token={1-2}\" a", L"tarvex.exe \"--swap-token=***\" a"},
      {L"tarvex.exe --swap-token=", L"tarvex.exe --swap-token=***"},
      {L"tarvex.exe run", L"tarvex.exe run"},
  };
  // The value after --swap-token= becomes *** up to the next space or quote, an empty value is
  // masked too, and a line without the token is unchanged.
  for (const auto& c : cases) EXPECT_EQ(MaskCommandLineSecrets(c.line), c.shown);
}

}  // namespace
}  // namespace Velqa::Telemetry
