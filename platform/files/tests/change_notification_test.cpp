/*
 * Tests folder change notifications under a temporary system root. They cover waits over an event
 * together with a notification handle, filtering by kind of change, re-arming with
 * FindNextChangeNotification, and the Windows errors of refused requests and bad waits.
 */
#include "platform/files/change_notification.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/ipc/event.h"
#include "platform/testing/temp_root.h"

namespace fs = std::filesystem;
using Platform::Testing::TempSystemRoot;

namespace {

TEST(ChangeNotification, AWaitOverAnEventAndAFolderTellsWhichOneFired) {
  TempSystemRoot root;
  fs::create_directories(root.DriveC() / "Users");
  HANDLE change = FindFirstChangeNotificationW(L"C:\\Users", FALSE, FILE_NOTIFY_CHANGE_DIR_NAME);
  ASSERT_NE(change, INVALID_HANDLE_VALUE);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE both[] = {stop, change};

  // Nothing has changed yet, so the short wait times out.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 20), WAIT_TIMEOUT);
  // A file is no folder-name change.
  std::ofstream(root.DriveC() / "Users" / "desktop.ini") << "x";
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 50), WAIT_TIMEOUT);

  // A new folder is a folder-name change; index 1 is the notification handle.
  fs::create_directory(root.DriveC() / "Users" / "Carol");
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 2000), WAIT_OBJECT_0 + 1);
  // Signalled until re-armed; a change before the re-arm still counts afterwards.
  EXPECT_EQ(WaitForSingleObject(change, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(FindNextChangeNotification(change));
  EXPECT_EQ(WaitForSingleObject(change, 0), WAIT_TIMEOUT);
  fs::rename(root.DriveC() / "Users" / "Carol", root.DriveC() / "Users" / "Dave");
  // The rename came between two re-arms, and the wait after the second still finds the handle
  // signalled.
  EXPECT_TRUE(FindNextChangeNotification(change));
  EXPECT_EQ(WaitForSingleObject(change, 2000), WAIT_OBJECT_0);
  EXPECT_TRUE(FindNextChangeNotification(change));

  // The stop event comes first in the list and wins.
  fs::remove(root.DriveC() / "Users" / "Dave");
  // The removal of Dave has signalled the change handle too, so both are ready.
  EXPECT_TRUE(SetEvent(stop));
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0);
  // Waiting for all returns WAIT_OBJECT_0 only once both are signalled, which shows the removal
  // fired as well.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 2000), WAIT_OBJECT_0);

  EXPECT_TRUE(FindCloseChangeNotification(change));
  // Closing works only on a notification handle.
  EXPECT_FALSE(FindCloseChangeNotification(stop)) << "an event is no change notification";
  CloseHandle(stop);
}

TEST(ChangeNotification, WritesToAFileSignalOnlyWhenAskedFor) {
  TempSystemRoot root;
  fs::create_directories(root.DriveC() / "App");
  // The file exists before the watches start, so what follows is a write, not a creation.
  std::ofstream(root.DriveC() / "App" / "tamlox.rdf") << "old";
  HANDLE names = FindFirstChangeNotificationW(L"C:\\App", FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
  HANDLE writes =
      FindFirstChangeNotificationW(L"C:\\App", FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE);
  ASSERT_NE(names, INVALID_HANDLE_VALUE);
  ASSERT_NE(writes, INVALID_HANDLE_VALUE);
  {
    // in | out opens the existing file without creating or truncating it.
    std::fstream existing(root.DriveC() / "App" / "tamlox.rdf", std::ios::in | std::ios::out);
    existing << "new";
  }
  EXPECT_EQ(WaitForSingleObject(writes, 2000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(names, 50), WAIT_TIMEOUT) << "a write is no name change";
  FindCloseChangeNotification(names);
  FindCloseChangeNotification(writes);
}

TEST(ChangeNotification, RefusedRequestsGiveWindowsErrors) {
  TempSystemRoot root;
  SetLastError(0);
  EXPECT_EQ(FindFirstChangeNotificationW(L"C:\\Missing", FALSE, FILE_NOTIFY_CHANGE_DIR_NAME), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // Watching a whole subtree (TRUE) is refused.
  EXPECT_EQ(FindFirstChangeNotificationW(L"C:\\", TRUE, FILE_NOTIFY_CHANGE_DIR_NAME), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A count of zero is invalid even with a valid array.
  EXPECT_EQ(WaitForMultipleObjects(0, &event, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  const HANDLE withBad[] = {event, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(4000))};
  // One bad handle fails the whole wait, even after a valid event.
  EXPECT_EQ(WaitForMultipleObjects(2, withBad, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(event);
}

}  // namespace
