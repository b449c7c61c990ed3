/*
 * Checks the process-wide PathAnonymization instance. It lists the profile folders under C:\Users,
 * builds a table of lowercase profile paths paired with environment-style tokens, and keeps that
 * table current through a monitor that must be running before anything is replaced. Readers copy
 * the table out under the instance's shared lock. EnsureAnonymizationMonitorRunning starts the
 * monitor and hands out the table in text form, which drops the drive letter, in narrow or wide
 * characters, together with the shortest key length. ToTextForm performs that conversion on any
 * table.
 */
#include "telemetry_sdk/filters/path_anonymization.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "telemetry_sdk/core/tests/library_log.h"

namespace fs = std::filesystem;

namespace Velqa::Telemetry {
namespace {

// A users folder with three profiles, the folders every machine has and a file.
class PathAnonymizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Public, All Users, Default User, Default and desktop.ini sit beside the three real profiles
    // but get no entries, so the table holds 3 × 4 = 12.
    for (const char* name : {"Alice", "bob", "\xC3\x89mile", "Public", "All Users", "Default User", "Default"})
      fs::create_directories(Users() / fs::u8path(name));
    std::ofstream(Users() / "desktop.ini") << "[.ShellClassInfo]";
  }
  fs::path Users() const { return log.root.DriveC() / "Users"; }
  ReplacementTable CurrentTable() {
    auto& instance = PathAnonymization::GetInstance();
    // Table() is read under the shared lock and returned by value, so the test keeps no reference
    // into the live table.
    std::shared_lock lock(instance.Lock());
    return instance.Table();
  }
  Testing::LibraryLog log;
};

TEST_F(PathAnonymizationTest, TheTableHoldsFourEntriesPerProfileLongestFirst) {
  auto& instance = PathAnonymization::GetInstance();
  ASSERT_EQ(instance.StartMonitor(), 0u);
  const ReplacementTable table = CurrentTable();
  ASSERT_EQ(table.size(), 12u);
  // With the longest keys first, the most specific prefix is tried first: ...\appdata\local\temp
  // comes before ...\appdata\local and before the bare profile.
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); }));
  for (const wchar_t* profile : {L"c:\\users\\alice", L"c:\\users\\bob", L"c:\\users\\\u00e9mile"}) {
    const std::wstring p = profile;
    for (const auto& [path, token] : ReplacementTable{{p, L"%userprofile%"},
                                                      {p + L"\\appdata\\local\\temp", L"%temp%"},
                                                      {p + L"\\appdata\\roaming", L"%appdata%"},
                                                      {p + L"\\appdata\\local", L"%localappdata%"}})
      EXPECT_NE(std::find(table.begin(), table.end(), std::make_pair(path, token)), table.end()) << path;
  }
}

TEST_F(PathAnonymizationTest, ProfilePrefixesBecomeTheirTokens) {
  auto& instance = PathAnonymization::GetInstance();
  std::wstring untouched = L"C:\\Users\\Alice\\x";
  EXPECT_FALSE(instance.ReplaceProfilePrefixes(untouched)) << "nothing is replaced while stopped";
  ASSERT_EQ(instance.StartMonitor(), 0u);
  const struct {
    std::wstring path;
    std::wstring expected;
  } cases[] = {
      {L"C:\\USERS\\ALICE\\APPDATA\\ROAMING\\x", L"%appdata%\\x"},
      {L"C:\\Users\\Alice\\AppData\\Local\\Temp\\Setup.log", L"%temp%\\Setup.log"},
      {L"C:\\Users\\Alice\\AppData\\Local\\Tem", L"%localappdata%\\Tem"},
      {L"C:\\Users\\Alicex\\a.txt", L"%userprofile%x\\a.txt"},
      {L"C:\\Users\\\u00c9mile\\y", L"%userprofile%\\y"},
      {L"C:\\USERS\\\u00c9MILE\\y", L"%userprofile%\\y"},
      {L"C:\\Users\\Bo", L"C:\\Users\\Bo"},
      {L"D:\\Users\\bob\\z", L"D:\\Users\\bob\\z"},
  };
  // Matching ignores case and needs no separator after the profile, so Alicex becomes
  // %userprofile%x. ...\AppData\Local\Tem misses the temp entry and falls to %localappdata%.
  // C:\Users\Bo is no profile, and only drive C is listed.
  for (const auto& c : cases) {
    std::wstring path = c.path;
    EXPECT_EQ(instance.ReplaceProfilePrefixes(path), c.expected != c.path) << c.path;
    EXPECT_EQ(path, c.expected);
  }
}

TEST_F(PathAnonymizationTest, TextFormsDropTheDriveAndMinimumLengthsFollowThem) {
  std::size_t minimum = 99;
  NarrowReplacementTable narrow;
  ASSERT_TRUE(EnsureAnonymizationMonitorRunning(&narrow, &minimum));
  ASSERT_EQ(narrow.size(), 12u);
  EXPECT_EQ(minimum, std::string("\\users\\bob").size());
  EXPECT_NE(std::find(narrow.begin(), narrow.end(),
                      std::make_pair(std::string("\\users\\\xC3\xA9mile\\appdata\\roaming"), std::string("\\%appdata%"))),
            narrow.end());
  ReplacementTable wide;
  ASSERT_TRUE(EnsureAnonymizationMonitorRunning(&wide, nullptr));
  EXPECT_NE(std::find(wide.begin(), wide.end(), std::make_pair(std::wstring(L"\\users\\alice"), std::wstring(L"\\%userprofile%"))),
            wide.end());
  // Only drive-rooted paths of more than three characters change.
  const ReplacementTable odd{{L"\\device\\x", L"%a%"}, {L"c:\\", L"%b%"}, {L"1:\\users", L"%c%"}, {L"z:\\u", L"%d%"}};
  const ReplacementTable expected{{L"\\device\\x", L"%a%"}, {L"c:\\", L"%b%"}, {L"1:\\users", L"%c%"}, {L"\\u", L"\\%d%"}};
  EXPECT_EQ(ToTextForm(odd), expected);
}

TEST_F(PathAnonymizationTest, TheMonitorFollowsProfilesComingAndGoing) {
  auto& instance = PathAnonymization::GetInstance();
  ASSERT_EQ(instance.StartMonitor(), 0u);
  EXPECT_EQ(instance.StartMonitor(), 0u) << "a second start finds it running";
  auto carolEntries = [&] {
    const auto table = CurrentTable();
    return std::count_if(table.begin(), table.end(),
                         [](const auto& e) { return e.first.rfind(L"c:\\users\\carol", 0) == 0; });
  };
  // The lambda polls every 10 ms for up to two seconds, then returns the last count so that a
  // timeout reports the actual number.
  auto waitFor = [&](long count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (carolEntries() != count && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return carolEntries();
  };
  fs::create_directory(Users() / "Carol");
  // A new profile folder gains its four entries while the monitor runs, without a restart.
  EXPECT_EQ(waitFor(4), 4);
  fs::remove(Users() / "Carol");
  EXPECT_EQ(waitFor(0), 0);
  // Only the three original profiles remain.
  EXPECT_EQ(CurrentTable().size(), 12u);

  EXPECT_EQ(instance.StopMonitor(), 0u);
  // A second stop answers 5 instead of 0, and stopping empties the table.
  EXPECT_EQ(instance.StopMonitor(), 5u);
  EXPECT_TRUE(CurrentTable().empty());
  // A stopped monitor starts again and scans afresh.
  fs::create_directory(Users() / "Dan");
  ASSERT_EQ(instance.StartMonitor(), 0u);
  // Dan makes four profiles now, so the fresh scan gives 16 entries.
  EXPECT_EQ(CurrentTable().size(), 16u);
}

TEST(PathAnonymization, AnEmptyUsersFolderRunsWithAnEmptyTableAndAMissingOneFails) {
  Testing::LibraryLog log;
  // The machine comes with Public and Default only.
  const fs::path users = log.root.DriveC() / "Users";
  const fs::path aside = log.root.DriveC() / "UsersAside";
  // With the Users folder moved away there is nothing to list. The start fails with the logged
  // code, the caller's table stays as passed, and minimum is still written, here as 4.
  fs::rename(users, aside);
  NarrowReplacementTable table{{"kept", "as passed"}};
  std::size_t minimum = 99;
  EXPECT_FALSE(EnsureAnonymizationMonitorRunning(&table, &minimum));
  EXPECT_EQ(table, (NarrowReplacementTable{{"kept", "as passed"}})) << "no users folder to list";
  EXPECT_EQ(minimum, 4u);
  const auto messages = log.Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "[e] EnsureAnonymizationMonitorRunning: failed to initialize PathAnonymization [30]"),
            messages.end());

  fs::rename(aside, users);
  // On success the caller's table is replaced, here by an empty one, and with no keys the minimum
  // is 0.
  EXPECT_TRUE(EnsureAnonymizationMonitorRunning(&table, &minimum));
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(minimum, 0u);
}

}  // namespace
}  // namespace Velqa::Telemetry
