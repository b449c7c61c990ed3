/*
 * Tests the process snapshot. CreateToolhelp32Snapshot fixes a list of processes once, and
 * Process32FirstW and Process32NextW walk it, filling each entry with a pid, a parent pid and a
 * program name. TakeSnapshot gathers one record per pid and expects the walk to end with
 * ERROR_NO_MORE_FILES.
 */
#include "platform/processes/toolhelp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "platform/processes/process.h"
#include "platform/core/system_root.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"

namespace {

struct SeenProcess {
  DWORD parent;
  std::wstring exe;
};

// entrySize lets a test try a smaller accepted entry size as well as the full structure.
std::map<DWORD, SeenProcess> TakeSnapshot(DWORD entrySize = sizeof(PROCESSENTRY32W)) {
  std::map<DWORD, SeenProcess> seen;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  EXPECT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry{};
  entry.dwSize = entrySize;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry))
    seen[entry.th32ProcessID] = {entry.th32ParentProcessID, entry.szExeFile};
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  CloseHandle(snapshot);
  return seen;
}

TEST(Toolhelp, SnapshotListsProcessesWithParentsAndProgramNames) {
  Platform::Testing::TempSystemRoot root;
  Platform::Testing::ChildProcess child(Platform::Testing::HelperProgram("wait_forever"), {});
  // An entry size of 568 and the full structure size are both accepted and give the same answers.
  for (DWORD size : {DWORD{568}, static_cast<DWORD>(sizeof(PROCESSENTRY32W))}) {
    const auto seen = TakeSnapshot(size);
    ASSERT_TRUE(seen.count(GetCurrentProcessId()));
    ASSERT_TRUE(seen.count(static_cast<DWORD>(child.Pid())));
    EXPECT_EQ(seen.at(static_cast<DWORD>(child.Pid())).parent, GetCurrentProcessId());
    // szExeFile holds the program's file name alone, without its folder.
    EXPECT_EQ(seen.at(static_cast<DWORD>(child.Pid())).exe, L"wait_forever");
    EXPECT_EQ(seen.at(GetCurrentProcessId()).parent, static_cast<DWORD>(::getppid()));
  }
}

TEST(Toolhelp, SnapshotIsFixedWhenTakenAndRewinds) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  ASSERT_TRUE(Process32FirstW(snapshot, &entry));
  const DWORD first = entry.th32ProcessID;
  // This child starts after the snapshot was taken, so the walk must not list it.
  Platform::Testing::ChildProcess later(Platform::Testing::HelperProgram("wait_forever"), {});
  bool sawLater = false;
  while (Process32NextW(snapshot, &entry)) sawLater |= entry.th32ProcessID == static_cast<DWORD>(later.Pid());
  EXPECT_FALSE(sawLater) << "a process started after the snapshot";
  // Process32FirstW rewinds the walk to the same first entry.
  ASSERT_TRUE(Process32FirstW(snapshot, &entry));
  EXPECT_EQ(entry.th32ProcessID, first);

  // An entry size of 100 is too small and fails with ERROR_BAD_LENGTH.
  entry.dwSize = 100;
  EXPECT_FALSE(Process32NextW(snapshot, &entry));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
  CloseHandle(snapshot);
  EXPECT_EQ(CreateToolhelp32Snapshot(0x8, 0), INVALID_HANDLE_VALUE) << "modules are not listed";
}

}  // namespace
