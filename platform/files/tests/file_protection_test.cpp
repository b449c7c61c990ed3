// The file-protection filter as the platform's file calls apply it to the
// calling process.

#include "platform/files/file_protection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/core/last_error.h"
#include "platform/files/file.h"
#include "platform/processes/exit_code.h"
#include "platform/testing/temp_root.h"

namespace {

using Platform::FileProtection::WriteFilter;

// Builds C:\Guarded with a subfolder, an empty folder and a file, plus a file outside it, under a
// fresh temporary system root.
class Filtered : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(m_root.DriveC() / "Guarded" / "inner");
    std::filesystem::create_directories(m_root.DriveC() / "Guarded" / "empty");
    std::ofstream(m_root.DriveC() / "Guarded" / "kept.txt") << "kept";
    std::ofstream(m_root.DriveC() / "outside.txt") << "outside";
  }
  void Filter(bool enabled, bool exemptSelf) {
    Platform::FileProtection::Filter filter;
    filter.enabled = enabled;
    // Spelt in upper case with a trailing separator while Changes uses other spellings; the
    // refusals in the first test show these still fall under it.
    filter.items = {L"C:\\GUARDED\\"};
    if (exemptSelf) {
      const auto self = static_cast<DWORD>(::getpid());
      // The calling process is listed by its id and start time.
      filter.processes.push_back({self, Platform::ProcessStartTime(self)});
    }
    ASSERT_TRUE(WriteFilter(filter));
  }
  // The error of each change under the item, 0 where it succeeded.
  std::vector<DWORD> Changes() {
    const auto error = [](BOOL done) { return done ? DWORD{0} : GetLastError(); };
    std::vector<DWORD> errors;
    // CREATE_ALWAYS on a new file, a move into the item, two attribute changes, a delete and a
    // folder removal make the six entries.
    HANDLE file = CreateFileW(L"C:\\guarded\\inner\\new.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    errors.push_back(error(file != INVALID_HANDLE_VALUE));
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    // The source lies outside the item; only the destination is guarded.
    errors.push_back(error(MoveFileExW(L"C:\\outside.txt", L"C:\\Guarded\\moved.txt", MOVEFILE_REPLACE_EXISTING)));
    errors.push_back(error(SetFileAttributesW(L"C:\\Guarded\\kept.txt", FILE_ATTRIBUTE_READONLY)));
    errors.push_back(error(SetFileAttributesW(L"C:\\Guarded\\kept.txt", FILE_ATTRIBUTE_NORMAL)));
    errors.push_back(error(DeleteFileW(L"C:\\Guarded\\kept.txt")));
    errors.push_back(error(RemoveDirectoryW(L"C:\\Guarded\\empty\\")));
    return errors;
  }

  Platform::Testing::TempSystemRoot m_root;
};

TEST_F(Filtered, ChangesUnderAnItemAreRefusedToProcessesThatAreNotExempt) {
  Filter(true, false);
  // All six are refused with the same error.
  EXPECT_EQ(Changes(), std::vector<DWORD>(6, ERROR_ACCESS_DENIED));
  // Reading stays open.
  HANDLE file = CreateFileW(L"C:\\Guarded\\kept.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
}

TEST_F(Filtered, AnExemptProcessOrADisabledFilterChangesFreely) {
  // Two passes: enabled with the process listed, then disabled with nobody listed.
  for (const auto& [enabled, exempt] : {std::pair{true, true}, std::pair{false, false}}) {
    SCOPED_TRACE(enabled);
    Filter(enabled, exempt);
    // Rebuilds the fixture, since the first pass moved outside.txt away and deleted kept.txt and
    // the empty folder.
    SetUp();
    EXPECT_EQ(Changes(), std::vector<DWORD>(6, 0));
  }
}

// One process through a series of filters: each call follows the filter as it
// was last written, whether the process was listed before or not.
TEST_F(Filtered, EachCallFollowsTheFilterLastWritten) {
  const auto self = static_cast<DWORD>(::getpid());
  struct Step {
    std::vector<std::wstring> items;
    bool listed;
    DWORD expected;  // the error of creating C:\Guarded\inner\new.txt, 0 when it succeeded
  };
  // In order: listed, unlisted, listed again, only an unrelated item, a second item deeper and in
  // other case, and no items at all.
  const Step steps[] = {
      {{L"C:\\Guarded"}, true, 0},
      {{L"C:\\Guarded"}, false, ERROR_ACCESS_DENIED},
      {{L"C:\\Guarded"}, true, 0},
      {{L"C:\\Elsewhere"}, false, 0},
      {{L"C:\\Elsewhere", L"C:\\guarded\\INNER"}, false, ERROR_ACCESS_DENIED},
      {{}, false, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.items.size());
    Platform::FileProtection::Filter filter;
    filter.enabled = true;
    filter.items = step.items;
    if (step.listed) filter.processes.push_back({self, Platform::ProcessStartTime(self)});
    ASSERT_TRUE(WriteFilter(filter));
    // CREATE_ALWAYS, so the file left by an earlier step does not make the creation fail.
    HANDLE file = CreateFileW(L"C:\\Guarded\\inner\\new.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_EQ(file == INVALID_HANDLE_VALUE ? GetLastError() : DWORD{0}, step.expected);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
}

}  // namespace
