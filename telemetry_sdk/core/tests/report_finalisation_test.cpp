/*
 * Covers the sending side: a report that was made ready is loaded by id into a fresh
 * TelemetryReport::Impl, and Prepare runs. Prepare writes anonymised copies of the items marked
 * for it and builds each archive into one content file, updating paths, sizes and hashes in the
 * stored manifest. New content files take the next manifest indices after those already used. When
 * a step fails, Prepare returns an error and the affected items are left as they were.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "telemetry_sdk/core/report.h"
#include "telemetry_sdk/core/tests/read_archive.h"
#include "telemetry_sdk/core/tests/report_store.h"

namespace Velqa::Telemetry {
namespace {

namespace fs = std::filesystem;
using ReportFinalisation = Testing::ReportStoreTest;

// Counts the entries of a report folder whose names do not start with data, which are the numbered
// content files, so data and data.dat are left out.
std::size_t ContentFiles(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    count += entry.path().filename().string().rfind("data", 0) == 0 ? 0 : 1;
  return count;
}

// The JSON holds a user-profile path whose folders exist under the temporary root; the anonymised
// copy must no longer contain the user name.
TEST_F(ReportFinalisation, MarkedItemsGetAnonymisedCopies) {
  fs::create_directories(log.root.DriveC() / "Users" / "Alice" / "Documents");
  const std::string json = R"({"file":"C:\\Users\\Alice\\Documents\\a.txt","n":1})";
  TelemetryReport::Impl report(5, 1);
  ASSERT_EQ(report.AddData(json.data(), json.size(), 1, "event.json", nullptr, true, 0, 0), ErrorCode::Success);
  ASSERT_EQ(report.AddData("MDMP", 4, 2, "crash.dmp", nullptr, false, 0, 0), ErrorCode::Success);
  ASSERT_EQ(report.MakeReady(ReportState::ReadyAsync), ErrorCode::Success);

  TelemetryReport::Impl sending(0, 0);
  ASSERT_EQ(sending.Load(report.id), ErrorCode::Success);
  ASSERT_EQ(sending.Prepare(), ErrorCode::Success);
  // The two items were stored as 0000 and 0001, and the anonymised copy of the event becomes 0002,
  // giving three content files and index 3.
  EXPECT_EQ(ContentFiles(FolderOf(report)), 3u);
  const ReportManifest stored = Stored(sending);
  EXPECT_EQ(stored.index, 3u);
  const ReportSubmission& item = stored.submissions[0];
  // Once the copy is written, the item's anonymize flag is cleared and its path, size and hash
  // describe the copy, not the original.
  EXPECT_FALSE(item.anonymize);
  EXPECT_EQ(item.path.substr(item.path.size() - 5), "\\0002");
  const std::string anonymised = Decrypted(Host(item.path));
  EXPECT_EQ(anonymised.find("Alice"), std::string::npos) << anonymised;
  EXPECT_EQ(item.size, static_cast<std::int64_t>(anonymised.size()));
  EXPECT_EQ(item.sha256, Sha256Of(anonymised));
  EXPECT_EQ(stored.submissions[1].path, report.manifest.submissions[1].path) << "the dump stays where it was";
  EXPECT_EQ(sending.replacements, 1);
  std::size_t anonymizedLines = 0;
  for (const auto& line : log.Messages())
    anonymizedLines += line.rfind("[i] " + ReportTag(sending) + "Anonymized 'event.json', ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(anonymizedLines, 1u);

  // Nothing left to do: the manifest is not written again.
  fs::remove(FolderOf(report) / "data.dat");
  // With no marked items and no unbuilt archives Prepare has nothing to do, so neither manifest
  // file is written again after data.dat was removed.
  TelemetryReport::Impl again(0, 0);
  again.manifest = stored;
  again.id = report.id;
  EXPECT_EQ(again.Prepare(), ErrorCode::Success);
  EXPECT_FALSE(fs::exists(FolderOf(report) / "data"));
  EXPECT_FALSE(fs::exists(FolderOf(report) / "data.dat"));
}

TEST_F(ReportFinalisation, ArchivesAreBuiltIntoOneContentFile) {
  const std::vector<std::pair<std::string, std::string>> sources = {
      {"service.log", "service started\n"}, {"sub/update.log", std::string(30000, 'u')}, {"c.json", "{}"}};
  TelemetryReport::Impl report(5, 1);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::string windows = "C:\\Logs\\" + std::to_string(i);
    WriteBytes(Host(windows), sources[i].second);
    const std::wstring inside(sources[i].first.begin(), sources[i].first.end());
    // All three sources name the same archive; the third is added as JSON (type 1) and the others
    // as logs (type 3).
    ASSERT_EQ(report.AddArchiveSource(Utils::ToWideString(windows).c_str(), "logs.tar.zst", inside.c_str(),
                                      i == 2 ? 1 : 3, false, 0, 0),
              ErrorCode::Success);
  }
  ASSERT_EQ(report.MakeReady(ReportState::ReadySync), ErrorCode::Success);
  TelemetryReport::Impl sending(0, 0);
  ASSERT_EQ(sending.Load(report.id), ErrorCode::Success);
  ASSERT_EQ(sending.Prepare(), ErrorCode::Success);
  // The three sources occupy 0000 to 0002 and the built archive becomes 0003, making four content
  // files.
  EXPECT_EQ(ContentFiles(FolderOf(report)), 4u);

  const ReportManifest stored = Stored(sending);
  ASSERT_EQ(stored.submissions.size(), 1u);
  const ReportSubmission& archive = stored.submissions[0];
  EXPECT_EQ(archive.path.substr(archive.path.size() - 5), "\\0003");
  const std::string bytes = Decrypted(Host(archive.path));
  EXPECT_EQ(archive.size, static_cast<std::int64_t>(bytes.size()));
  // The archive's entry in archives is given the same size as its submission.
  EXPECT_EQ(stored.archives[0].size, archive.size);
  EXPECT_EQ(archive.sha256, Sha256Of(bytes));
  std::string format;
  // Read back with libarchive, the entries come in the order they were added, with their inner
  // paths and unchanged bytes, in a GNU tar format.
  const auto entries = Testing::ReadArchive(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), &format);
  ASSERT_EQ(entries.size(), sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    EXPECT_EQ(entries[i].name, sources[i].first);
    EXPECT_EQ(entries[i].data, sources[i].second);
  }
  EXPECT_NE(format.find("GNU tar"), std::string::npos) << format;
  EXPECT_TRUE(Logged("[i] " + ReportTag(sending) + "Created 'logs.tar.zst' in "));
}

TEST_F(ReportFinalisation, FailuresStopTheReportFromGoingOut) {
  WriteBytes(Host("C:\\Logs\\a.log"), "a");
  TelemetryReport::Impl report(5, 1);
  ASSERT_EQ(report.AddArchiveSource(L"C:\\Logs\\a.log", "logs.tar.zst", nullptr, 3, false, 0, 0), ErrorCode::Success);
  ASSERT_EQ(report.MakeReady(ReportState::ReadyAsync), ErrorCode::Success);
  // With the only source's content file removed, the build fails: Prepare returns NotAllSucceeded,
  // the archive item keeps its empty path, and the index stays at 1, so no content file number is
  // used.
  fs::remove(FolderOf(report) / "0000");
  TelemetryReport::Impl sending(0, 0);
  ASSERT_EQ(sending.Load(report.id), ErrorCode::Success);
  EXPECT_EQ(sending.Prepare(), ErrorCode::NotAllSucceeded);
  EXPECT_EQ(sending.manifest.submissions[0].path, "") << "the archive's item is not updated";
  EXPECT_EQ(sending.manifest.index, 1u);

  // An item that cannot be anonymised is not sent as it is.
  TelemetryReport::Impl full(5, 1);
  ASSERT_EQ(full.AddData("{}", 2, 1, "a.json", nullptr, true, 0, 0), ErrorCode::Success);
  // At index 10000 there is no slot for the anonymised copy, so Prepare returns IndexOutOfRange
  // and the item keeps its anonymize flag.
  full.manifest.index = 10000;
  EXPECT_EQ(full.Prepare(), ErrorCode::IndexOutOfRange);
  EXPECT_TRUE(full.manifest.submissions[0].anonymize);
}

}  // namespace
}  // namespace Velqa::Telemetry
