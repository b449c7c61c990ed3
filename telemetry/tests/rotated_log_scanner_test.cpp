/*
 * Tests how a log name is matched to a stem with an optional rotation number of up to nine digits,
 * and which files in a folder the scanner picks, each with a byte limit. As the expected results
 * show, a limit of 0 means the whole file. Within each stem's group, files are taken in rotation
 * order until a shared budget runs out; the next file gets the remainder and later ones are
 * dropped. Files that match no stem come first, and each one is capped at a per-file size.
 */
#include "telemetry/rotated_log_scanner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"

namespace Velqa::Tarvex {
namespace {

// Decimal megabyte.
constexpr std::uint64_t kMb = 1000000;
const std::wstring kFolder = L"C:\\ProgramData\\Tarvex SDK\\logs";

// Maps the Windows-style path into the temporary root, then gives the file its size with
// resize_file.
void MakeFile(const std::wstring& name, std::uint64_t size) {
  std::filesystem::path host;
  ASSERT_TRUE(Platform::ToHostPath(kFolder + L"\\" + name, host));
  std::filesystem::create_directories(host.parent_path());
  std::ofstream(host, std::ios::binary | std::ios::trunc).close();
  std::filesystem::resize_file(host, size);
}

TEST(RotatedLogScannerTest, MatchesTheStemAndItsRotatedNumbersOnly) {
  const struct {
    const wchar_t* name;
    bool matched;
    std::int32_t number;
  } cases[] = {
      {L"tarvexservice", true, -1},         {L"tarvexservice.12", true, 12},     {L"tarvexservice.007", true, 7},
      {L"tarvexservice.123456789", true, 123456789},
      {L"tarvexservice.1234567890", false, 0},  // ten digits
      {L"tarvexservice2", false, 0},        {L"tarvexservice.debug", false, 0}, {L"tarvexservice.debug.1", false, 0},
      {L"tarvexservice.", false, 0},        {L"tarvexservice.1a", false, 0},    {L"tarvexservice_1", false, 0},
      {L"tarvex", false, 0},
  };
  for (const auto& c : cases) {
    const auto [matched, number] = MatchLogStem(c.name, L"tarvexservice");
    EXPECT_EQ(matched, c.matched) << c.name;
    // Only matched names check the number; -1 means there is no rotation number.
    if (c.matched) EXPECT_EQ(number, c.number) << c.name;
  }
  // A stem may contain a dot; against the debug stem, .1 is the rotation number.
  EXPECT_EQ(MatchLogStem(L"tarvexservice.debug.1", L"tarvexservice.debug"), std::make_pair(true, 1));
}

TEST(RotatedLogScannerTest, KeepsTheNewestOfEachGroupWithinTheBudgetAndCapsTheOthers) {
  Platform::Testing::TempSystemRoot root;
  MakeFile(L"TarvexService.log", 3 * kMb);
  MakeFile(L"TarvexService.1.log", 5 * kMb);
  MakeFile(L"TarvexService.2.log", 5 * kMb);
  MakeFile(L"TarvexService.3.log", 1);  // past the budget
  MakeFile(L"TARVEXSERVICE2.LOG", 0);
  MakeFile(L"TarvexCmd.log", 7);
  MakeFile(L"TarvexService.debug.1.log", 9);
  MakeFile(L"other.log", 4 * kMb);         // exactly the cap: whole
  MakeFile(L"big.log", 4 * kMb + 1);       // the cap
  MakeFile(L"TarvexService.1234567890.log", 1);
  MakeFile(L"notes.txt", 1);

  // 10 MB budget for each group, a 4 MB cap for the other files, and the extension compared
  // without regard to case.
  const RotatedLogScanner scanner(10 * kMb, 4 * kMb,
                                  {L"TarvexService", L"TarvexService.debug", L"TarvexService2",
                                   L"TarvexService2.debug", L"TarvexCmd"},
                                  L".LOG");
  const std::vector<LogFileSelection> selected = scanner.Scan(kFolder);
  const auto path = [](const wchar_t* name) { return kFolder + L"\\" + name; };
  // The others come first, in the file system's order.
  ASSERT_EQ(selected.size(), 9u);
  const std::set<std::pair<std::wstring, std::uint64_t>> others(
      {{selected[0].path, selected[0].limit}, {selected[1].path, selected[1].limit}, {selected[2].path, selected[2].limit}});
  EXPECT_EQ(others, (std::set<std::pair<std::wstring, std::uint64_t>>{
                        {path(L"other.log"), 0}, {path(L"big.log"), 4 * kMb}, {path(L"TarvexService.1234567890.log"), 0}}));
  // Group files come in stem-name order, not in the order the stems were given. TarvexService
  // takes 3 + 5 MB, its .2 file gets the 2 MB that remain, and .3 is dropped; the debug file is
  // taken whole because every group has its own budget.
  const std::vector<LogFileSelection> groups(selected.begin() + 3, selected.end());
  EXPECT_EQ(groups, (std::vector<LogFileSelection>{
                        {path(L"TarvexCmd.log"), 0},
                        {path(L"TarvexService.log"), 0},
                        {path(L"TarvexService.1.log"), 0},
                        {path(L"TarvexService.2.log"), 2 * kMb},
                        {path(L"TarvexService.debug.1.log"), 0},
                        {path(L"TARVEXSERVICE2.LOG"), 0},
                    }));
}

TEST(RotatedLogScannerTest, AMissingOrEmptyFolderGivesNothing) {
  Platform::Testing::TempSystemRoot root;
  const RotatedLogScanner scanner(10, 10, {L"TarvexService"}, L".log");
  // A missing folder gives an empty result, and so does a folder with no matching file.
  EXPECT_TRUE(scanner.Scan(kFolder).empty());
  MakeFile(L"notes.txt", 1);
  EXPECT_TRUE(scanner.Scan(kFolder).empty());
}

}  // namespace
}  // namespace Velqa::Tarvex
