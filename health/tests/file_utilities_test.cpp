/*
 * Tests the health file helpers: enumeration with wildcards, patterns, limits and link handling;
 * file ages and named marker streams; and the retrying wait for file access. Files are made under
 * the temporary root's drive C. Results are compared as sets of relative names, so the order in
 * which entries are found does not matter. The wait tests share a held handle with a second
 * thread, and use the retry callback both to observe each failed attempt and to decide when the
 * holder lets go.
 */
#include "health/file_utilities.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/core/clock.h"
#include "platform/core/text.h"
#include "platform/files/file.h"
#include "platform/testing/temp_root.h"

namespace Velqa::Health {
namespace {

namespace fs = std::filesystem;
using Platform::Testing::TempSystemRoot;

class HealthFileUtilitiesTest : public ::testing::Test {
 protected:
  // Creates any missing parent folders under drive C, writes the contents in binary mode and
  // returns the host path.
  fs::path Make(const std::string& relative, const std::string& contents = "x") {
    const fs::path host = m_root.DriveC() / relative;
    fs::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << contents;
    return host;
  }
  // Paths of the results below C:\w, with "/" between the parts.
  static std::set<std::string> Names(const std::vector<File>& files) {
    std::set<std::string> names;
    for (const File& file : files) {
      // Every path checked lies below C:\w, so cutting that prefix's length leaves the relative
      // part.
      std::string name = Platform::ToUtf8(file.path.substr(std::wstring(L"C:\\w\\").size()));
      std::replace(name.begin(), name.end(), '\\', '/');
      names.insert(name);
    }
    return names;
  }
  TempSystemRoot m_root;
};

// Files must be asked for explicitly: options that set only includeDirectories return just the
// folder, as the last check of the next test shows.
EnumerateOptions FilesOnly(bool recursive) {
  EnumerateOptions options;
  options.recursive = recursive;
  options.includeFiles = true;
  return options;
}

TEST_F(HealthFileUtilitiesTest, WildcardsAndPatternsPickTheEntries) {
  for (const char* name : {"w/tarvex.exe", "w/other.EXE", "w/ac", "w/abc", "w/abbc", "w/a.c", "w/sub/deep.exe"})
    Make(name);
  // Matching ignores case (*.EXE finds tarvex.exe and other.EXE). ? stands for zero or one
  // character, so a?c matches ac, abc and a.c but not abbc. A folder path alone lists its files,
  // and a missing folder yields nothing instead of an error.
  struct Case {
    const wchar_t* path;
    bool recursive;
    const wchar_t* include;
    const wchar_t* exclude;
    std::set<std::string> expected;
  } cases[] = {
      {L"C:\\w\\*.EXE", false, L"", L"", {"tarvex.exe", "other.EXE"}},
      {L"C:\\w\\*.exe", true, L"", L"", {"tarvex.exe", "other.EXE", "sub/deep.exe"}},
      {L"C:\\w\\a?c", false, L"", L"", {"ac", "abc", "a.c"}},
      {L"C:\\w\\a.c", false, L"", L"", {"a.c"}},
      {L"C:\\w", false, L"", L"", {"tarvex.exe", "other.EXE", "ac", "abc", "abbc", "a.c"}},
      {L"C:\\w\\*.exe", true, L"\\\\SUB\\\\", L"", {"sub/deep.exe"}},
      {L"C:\\w\\*.exe", true, L"", L"deep", {"tarvex.exe", "other.EXE"}},
      {L"C:\\none\\*.exe", true, L"", L"", {}},
      {L"C:\\w\\none\\*.exe", true, L"", L"", {}},
  };
  for (const Case& c : cases) {
    EnumerateOptions options = FilesOnly(c.recursive);
    options.includePattern = c.include;
    options.excludePattern = c.exclude;
    EXPECT_EQ(Names(EnumerateFiles(c.path, options)), c.expected) << Platform::ToUtf8(c.path);
  }
  EnumerateOptions folders;
  folders.includeDirectories = true;
  // Non-recursive, with only folders asked for, the one subfolder is the whole result.
  EXPECT_EQ(Names(EnumerateFiles(L"C:\\w", folders)), std::set<std::string>{"sub"});
}

TEST_F(HealthFileUtilitiesTest, WalkStopsAtTheLimit) {
  for (int i = 0; i < 2000; ++i) Make("w/f" + std::to_string(i) + ".dmp");
  EnumerateOptions options = FilesOnly(true);
  // With 2000 matches, maxFiles caps the result at exactly 1024.
  options.maxFiles = 1024;
  EXPECT_EQ(EnumerateFiles(L"C:\\w\\*.dmp", options).size(), 1024u);
  int seen = 0;
  // The callback returns true twice and false on the third entry, which ends the walk after three
  // calls.
  ForEachFile(L"C:\\w", [&seen](const fs::directory_entry&) { return ++seen < 3; }, FilesOnly(true));
  EXPECT_EQ(seen, 3) << "false from the callback ends the walk";
}

TEST_F(HealthFileUtilitiesTest, LinksAreReportedButNeverEntered) {
  Make("w/a.dmp");
  Make("elsewhere/secret.dmp");
  // loop points back at w itself and out leads outside it; following either would revisit w
  // without end or reach secret.dmp.
  fs::create_directory_symlink(m_root.DriveC() / "w", m_root.DriveC() / "w" / "loop");
  fs::create_directory_symlink(m_root.DriveC() / "elsewhere", m_root.DriveC() / "w" / "out");
  // The hard link gives a.dmp and b.dmp two names each, which the default options leave out.
  fs::create_hard_link(m_root.DriveC() / "w" / "a.dmp", m_root.DriveC() / "w" / "b.dmp");
  Make("w/c.dmp");

  EXPECT_EQ(Names(EnumerateFiles(L"C:\\w", FilesOnly(true))), std::set<std::string>{"c.dmp"})
      << "no link is followed and multiply linked files stay out";
  EnumerateOptions all = FilesOnly(true);
  // Even with every kind of entry allowed, the two links are only listed: secret.dmp and repeated
  // w entries never appear.
  all.includeDirectories = all.includeSymlinks = all.includeMultiLinked = true;
  EXPECT_EQ(Names(EnumerateFiles(L"C:\\w", all)),
            (std::set<std::string>{"a.dmp", "b.dmp", "c.dmp", "loop", "out"}));
}

TEST_F(HealthFileUtilitiesTest, AgesAndStreams) {
  const fs::path host = Make("w/old.dmp");
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // 36000000000 ticks of 100 ns make one hour (3600 s × 10,000,000).
  const ULONGLONG hourAgo = Platform::TicksFromFileTime(now) - 36000000000ULL;
  const timespec times[2] = {Platform::TimespecFromTicks(hourAgo), Platform::TimespecFromTicks(hourAgo)};
  ASSERT_EQ(::utimensat(AT_FDCWD, host.c_str(), times, 0), 0);
  // GetLastWriteTime counts the same 100 ns ticks but from the Unix epoch, hence the
  // kUnixEpochTicks offset.
  EXPECT_EQ(GetLastWriteTime(L"C:\\w\\old.dmp").count(),
            static_cast<std::int64_t>(hourAgo - Platform::kUnixEpochTicks));
  const Duration age = GetFileAge(L"C:\\w\\old.dmp");
  EXPECT_GE(age, std::chrono::hours(1));
  // The upper bound leaves room for the time the test itself takes.
  EXPECT_LT(age, std::chrono::hours(2));
  EXPECT_EQ(FormatAge(std::chrono::hours(1)), "1h");
  try {
    // A missing file throws std::system_error whose code holds ERROR_FILE_NOT_FOUND instead of
    // returning an age.
    GetFileAge(L"C:\\w\\missing.dmp");
    ADD_FAILURE() << "a missing file has no age";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), static_cast<int>(ERROR_FILE_NOT_FOUND));
  }

  EXPECT_FALSE(HasFileStream(L"C:\\w\\old.dmp", L"tvx_health"));
  // Writing a marker never creates the file, and an empty path or an empty stream name is refused.
  EXPECT_FALSE(WriteFileStream(L"C:\\w\\missing.dmp", L"tvx_health", "reported"));
  EXPECT_FALSE(fs::exists(m_root.DriveC() / "w" / "missing.dmp"));
  EXPECT_FALSE(WriteFileStream(L"", L"tvx_health", "reported"));
  EXPECT_FALSE(WriteFileStream(L"C:\\w\\old.dmp", L"", "reported"));
  // On an existing file the stream is written and can then be found by name.
  EXPECT_TRUE(WriteFileStream(L"C:\\w\\old.dmp", L"tvx_health", "reported"));
  EXPECT_TRUE(HasFileStream(L"C:\\w\\old.dmp", L"tvx_health"));
  EXPECT_EQ(GetLastWriteTime(L"C:\\w\\old.dmp").count(), static_cast<std::int64_t>(hourAgo - Platform::kUnixEpochTicks))
      << "a marker leaves the dump's time";
}

TEST_F(HealthFileUtilitiesTest, WaitRetriesOnlyTheListedErrors) {
  Make("w/held.dmp");
  // Opened with no sharing, so any other open of held.dmp fails with a sharing violation until
  // this handle closes.
  const HANDLE held = CreateFileW(L"C:\\w\\held.dmp", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::vector<DWORD> seen;
  // Records every error handed to the callback and always asks to go on.
  auto record = [&seen](DWORD error) { return seen.push_back(error), true; };

  // With a time-out of 0 the single attempt fails, and the callback still sees its error.
  EXPECT_EQ(WaitForFileAccess(L"C:\\w\\held.dmp", {ERROR_SHARING_VIOLATION}, Duration(0), std::chrono::milliseconds(500),
                              record, GENERIC_READ, FILE_SHARE_READ),
            ERROR_SHARING_VIOLATION);
  EXPECT_EQ(seen, std::vector<DWORD>{ERROR_SHARING_VIOLATION}) << "a time-out of 0 is one attempt";

  seen.clear();
  // ERROR_FILE_NOT_FOUND is not in the retry list, so it is returned at once without calling the
  // callback.
  EXPECT_EQ(WaitForFileAccess(L"C:\\w\\missing.dmp", {ERROR_SHARING_VIOLATION}, std::chrono::seconds(300),
                              std::chrono::milliseconds(500), record, GENERIC_READ, FILE_SHARE_READ),
            ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(seen.empty()) << "no retry happened, so no call";

  // The holder lets go once the wait has failed twice; the wait then opens it.
  seen.clear();
  std::mutex mutex;
  std::condition_variable changed;
  // The callback runs in the waiting thread while holder reads seen, so both take the mutex; the
  // notify wakes holder after each recorded error.
  auto releaseAfterTwo = [&](DWORD error) {
    std::lock_guard lock(mutex);
    seen.push_back(error);
    changed.notify_all();
    return true;
  };
  std::thread holder([&] {
    std::unique_lock lock(mutex);
    // holder closes the handle only after two failures are recorded, so the wait must retry at
    // least twice before its open succeeds.
    changed.wait(lock, [&] { return seen.size() >= 2; });
    CloseHandle(held);
  });
  EXPECT_EQ(WaitForFileAccess(L"C:\\w\\held.dmp", {ERROR_SHARING_VIOLATION}, std::chrono::seconds(300),
                              std::chrono::milliseconds(10), releaseAfterTwo, GENERIC_READ, FILE_SHARE_READ),
            ERROR_SUCCESS);
  holder.join();
  ASSERT_GE(seen.size(), 3u);
  // After the retries the callback also receives the final ERROR_SUCCESS, which is why at least
  // three calls are expected.
  EXPECT_EQ(seen.back(), ERROR_SUCCESS) << "the final result is handed over after retries";

  // A callback answering false ends the wait.
  const HANDLE again = CreateFileW(L"C:\\w\\held.dmp", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  int calls = 0;
  EXPECT_EQ(WaitForFileAccess(L"C:\\w\\held.dmp", {ERROR_SHARING_VIOLATION}, std::chrono::seconds(300),
                              std::chrono::milliseconds(10), [&calls](DWORD) { return ++calls, false; }, GENERIC_READ,
                              FILE_SHARE_READ),
            ERROR_SHARING_VIOLATION);
  EXPECT_EQ(calls, 1);
  CloseHandle(again);
}

// Under the temporary root the Windows folder resolves to C:\Windows.
TEST_F(HealthFileUtilitiesTest, WindowsFolder) { EXPECT_EQ(GetWindowsDirectory(), L"C:\\Windows"); }

}  // namespace
}  // namespace Velqa::Health
