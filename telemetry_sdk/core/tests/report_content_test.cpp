/*
 * Exercises the ways TelemetryReport::Impl takes in content: AddFile, AddArchiveSource and
 * AddData, run against the report-store fixture, which supplies a temporary root, a captured log
 * and helpers that write, read and decrypt stored files. A successful addition appends a
 * submission, stores its content encrypted in the report's folder under C:\ProgramData\Telemetry
 * in a file named by the four-digit manifest index, and saves the manifest. The refusals shown
 * here leave the manifest unchanged and log an error line naming the call, the error, the item's
 * name and type, and a duration.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "telemetry_sdk/core/report.h"
#include "telemetry_sdk/core/tests/report_store.h"

namespace Velqa::Telemetry {
namespace {

namespace fs = std::filesystem;
using ReportContent = Testing::ReportStoreTest;

TEST_F(ReportContent, FilesAreTruncatedOrRefusedByType) {
  std::string text;
  // Each line is 'line ', the last three digits of 1000+i and a newline, 9 bytes, so 100 lines
  // make 900 bytes and the 100 'e' bytes bring the text to 1000.
  for (int i = 0; i < 100; ++i) text += "line " + std::to_string(1000 + i).substr(1) + "\n";  // 900 bytes
  text += std::string(100, 'e');
  ASSERT_EQ(text.size(), 1000u);
  WriteBytes(Host("C:\\Logs\\app.log"), text);
  WriteBytes(Host("C:\\Logs\\big.json"), "{\"a\":\"" + std::string(200, 'j') + "\"}");

  TelemetryReport::Impl report(5, 1);
  // A JSON file longer than the truncate limit of 100 is refused with FileNotTruncatable rather
  // than cut, and the index does not advance.
  EXPECT_EQ(report.AddFile(L"C:\\Logs\\big.json", 1, "big.json", false, 100, 0), ErrorCode::FileNotTruncatable);
  EXPECT_TRUE(report.manifest.submissions.empty());
  EXPECT_EQ(report.manifest.index, 0u);

  // For a log (type 3) with limit 100 only the last 100 bytes are kept, here exactly the run of
  // 'e' from offset 900. With a null name the submission takes the source's file name, while the
  // log line shows the empty name that was passed.
  ASSERT_EQ(report.AddFile(L"c:/Logs//app.log", 3, nullptr, true, 100, 5000), ErrorCode::Success);
  ASSERT_EQ(report.manifest.submissions.size(), 1u);
  const ReportSubmission& s = report.manifest.submissions[0];
  EXPECT_EQ(s.name, "app.log");
  EXPECT_EQ(s.size, 100);
  EXPECT_TRUE(s.anonymize);
  EXPECT_EQ(s.dataType, 3);
  EXPECT_EQ(s.utfType, 0);
  // pathpii stays empty for this log; the next test shows it filled for executables.
  EXPECT_EQ(s.pathpii, "");
  EXPECT_EQ(s.path, Utils::ToNarrowString(Utils::GuidToString(report.id)).insert(0, "C:\\ProgramData\\Telemetry\\") +
                        "\\0000");
  const std::string stored = ReadBytes(Host(s.path));
  EXPECT_EQ(stored.find("eeee"), std::string::npos) << "content files are encrypted";
  // The hash is taken over the kept plain bytes, not over the encrypted file on disk.
  EXPECT_EQ(Decrypted(Host(s.path)), text.substr(900));
  EXPECT_EQ(s.sha256, Sha256Of(text.substr(900)));
  EXPECT_EQ(Stored(report).ToJson(), report.manifest.ToJson()) << "each addition saves the manifest";

  const std::string tag = ReportTag(report);
  EXPECT_TRUE(Logged("[e] " + tag + "AddFile failed with error: FileNotTruncatable, name: big.json, type: JSON, "
                     "duration: "));
  EXPECT_TRUE(Logged("[i] " + tag + "Added file name: , type: Logs, duration: "));
  // The detailed line is matched from the unit of the duration onwards, because the duration value
  // itself varies.
  bool detailed = false;
  for (const auto& line : log.Messages())
    detailed |= line.find("s, anonymization: true, truncate: 100 bytes, source path: c:/Logs//app.log") !=
                std::string::npos;
  EXPECT_TRUE(detailed);
}

TEST_F(ReportContent, EncodingsAndProfilePathsAreRecorded) {
  // Builds UTF-16 little-endian text: the FF FE byte-order mark, then each ASCII character
  // followed by a zero byte.
  std::string wide = "\xFF\xFE";
  for (char c : std::string("hello log\r\n")) wide += std::string{c, '\0'};
  WriteBytes(Host("C:\\Logs\\wide.log"), wide);
  WriteBytes(Host("C:\\users\\Anna\\Desktop\\tool.exe"), "MZ tool");
  WriteBytes(log.root.Path() / "drive_d" / "Tools" / "tool.exe", "MZ other");

  TelemetryReport::Impl report(3, 2);
  // The same wide file gets utfType 1 when added as a log, but utfType 0 as generic data (type 6),
  // which is stored unchanged at its full size.
  ASSERT_EQ(report.AddFile(L"C:\\Logs\\wide.log", 3, "as log", false, 0, 0), ErrorCode::Success);
  ASSERT_EQ(report.AddFile(L"C:\\Logs\\wide.log", 6, "as generic", false, 0, 0), ErrorCode::Success);
  ASSERT_EQ(report.AddFile(L"c:\\users\\Anna\\Desktop\\tool.exe", 4, "tool", false, 0, 0), ErrorCode::Success);
  ASSERT_EQ(report.AddFile(L"D:\\Tools\\tool.exe", 4, "other", false, 0, 0), ErrorCode::Success);
  ASSERT_EQ(report.AddFile(L"c:\\users\\Anna\\Desktop\\tool.exe", 2, "dump", false, 0, 0), ErrorCode::Success);
  const auto& s = report.manifest.submissions;
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].utfType, 1);
  EXPECT_EQ(s[1].utfType, 0);
  EXPECT_EQ(s[1].size, static_cast<std::int64_t>(wide.size()));
  EXPECT_EQ(Decrypted(Host(s[1].path)), wide) << "generic data is copied byte for byte";
  // For executables (type 4) the user-name segment after users becomes X and the drive letter is
  // raised; a path outside a profile is kept as given, and the same executable added as a dump
  // (type 2) records no pathpii. Five additions use indices 0 to 4, leaving the index at 5.
  EXPECT_EQ(s[2].pathpii, "C:\\users\\X\\Desktop\\tool.exe");
  EXPECT_EQ(s[3].pathpii, "D:\\Tools\\tool.exe");
  EXPECT_EQ(s[4].pathpii, "");
  EXPECT_EQ(report.manifest.index, 5u);
}

TEST_F(ReportContent, ArchiveSourcesGatherUnderOneSubmission) {
  WriteBytes(Host("C:\\Logs\\a.txt"), "first");
  WriteBytes(Host("C:\\Logs\\b.txt"), "second!");
  TelemetryReport::Impl report(5, 1);
  // Both sources name the same archive, so they share one submission of data type 5. Only the
  // first leading separator of the archive path is trimmed, keeping the mixed separators inside;
  // with a null archive path the source's file name is used.
  ASSERT_EQ(report.AddArchiveSource(L"C:\\Logs\\a.txt", "logs.tar.zst", L"\\sub/dir\\a.txt", 3, true, 0, 0),
            ErrorCode::Success);
  ASSERT_EQ(report.AddArchiveSource(L"C:\\Logs\\b.txt", "logs.tar.zst", nullptr, 6, false, 0, 0), ErrorCode::Success);
  // A missing source is refused with InvalidParameter and adds no file to the archive.
  EXPECT_EQ(report.AddArchiveSource(L"C:\\Logs\\gone.txt", "logs.tar.zst", nullptr, 6, false, 0, 0),
            ErrorCode::InvalidParameter);
  ASSERT_EQ(report.manifest.submissions.size(), 1u);
  const ReportSubmission& archive = report.manifest.submissions[0];
  EXPECT_EQ(archive.name, "logs.tar.zst");
  EXPECT_TRUE(archive.archive);
  EXPECT_FALSE(archive.anonymize) << "the last call decides";
  EXPECT_EQ(archive.dataType, 5);
  EXPECT_EQ(archive.size, 5);
  // The archive's submission has no content file yet; each source is stored encrypted at its own
  // path.
  EXPECT_EQ(archive.path, "");
  ASSERT_EQ(report.manifest.archives.size(), 1u);
  const auto& files = report.manifest.archives[0].files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].archivePath, "sub/dir\\a.txt");
  EXPECT_TRUE(files[0].anonymize);
  EXPECT_EQ(files[0].size, 5u);
  EXPECT_EQ(files[1].archivePath, "b.txt");
  EXPECT_EQ(files[1].size, 7u);
  EXPECT_EQ(Decrypted(Host(files[1].path)), "second!");
  const std::string tag = ReportTag(report);
  EXPECT_TRUE(Logged("[e] " + tag + "[Archive logs.tar.zst] AddArchiveSource failed with error: InvalidParameter, "
                     "path: , type: Generic, duration: "));
  EXPECT_TRUE(Logged("[i] " + tag + "[Archive logs.tar.zst] Added file path: \\sub/dir\\a.txt, type: Logs, "));
}

TEST_F(ReportContent, IndexLimitsAndRefusals) {
  TelemetryReport::Impl report(5, 1);
  const char byte = 'x';
  // A zero length is accepted even with a non-null pointer and records an empty submission, while
  // a null pointer with a non-zero length is a ReadError.
  ASSERT_EQ(report.AddData(&byte, 0, 1, "empty.json", nullptr, false, 0, 0), ErrorCode::Success);
  EXPECT_EQ(report.manifest.submissions[0].size, 0);
  EXPECT_EQ(report.AddData(nullptr, 4, 1, "null", nullptr, false, 0, 0), ErrorCode::ReadError);
  // A missing file and a null path are both refused with InvalidParameter.
  EXPECT_EQ(report.AddFile(L"C:\\Logs\\missing.log", 3, "m", false, 0, 0), ErrorCode::InvalidParameter);
  EXPECT_EQ(report.AddFile(nullptr, 3, "m", false, 0, 0), ErrorCode::InvalidParameter);

  // Index 9999 is still a usable slot, stored as 9999; the next addition then fails with
  // IndexOutOfRange and adds nothing. With a null name the submission is named after the last
  // component of the given path.
  report.manifest.index = 9999;
  ASSERT_EQ(report.AddData("abc", 3, 6, nullptr, L"C:\\x\\named.bin", false, 0, 0), ErrorCode::Success);
  EXPECT_EQ(report.manifest.submissions.back().name, "named.bin");
  EXPECT_EQ(Decrypted(FolderOf(report) / "9999"), "abc");
  EXPECT_EQ(report.AddData("abc", 3, 6, "more", nullptr, false, 0, 0), ErrorCode::IndexOutOfRange);
  EXPECT_EQ(report.manifest.submissions.size(), 2u);
  EXPECT_TRUE(Logged("[e] " + ReportTag(report) +
                     "AddData failed with error: IndexOutOfRange, name: more, type: Generic, duration: "));

  // Once the process state's started flag is cleared, an already open report refuses further
  // additions with NotInitialized.
  State().started = 0;
  EXPECT_EQ(report.AddData("abc", 3, 6, "late", nullptr, false, 0, 0), ErrorCode::NotInitialized);
}

}  // namespace
}  // namespace Velqa::Telemetry
