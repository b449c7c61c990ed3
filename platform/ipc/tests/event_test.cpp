/*
 * Checks the event objects from platform/ipc/event.h. A manual-reset event stays signalled across
 * any number of zero-timeout waits until ResetEvent, and an auto-reset event lets exactly one wait
 * through. A thread blocked with INFINITE wakes when another thread calls SetEvent. The tests also
 * fix the errors for a named event and for a null handle.
 */
#include "platform/ipc/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/core/last_error.h"

namespace {

TEST(Event, AManualResetEventStaysSignalledUntilReset) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(event, 30), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(event));
  // A second SetEvent on an already signalled event still succeeds; one ResetEvent below clears it
  // all the same.
  EXPECT_TRUE(SetEvent(event));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(event));

  // A waiter blocked without limit wakes when another thread sets the event.
  event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // WAIT_FAILED marks a wait that has not returned yet, since a finished wait here gives
  // WAIT_OBJECT_0.
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] { result = WaitForSingleObject(event, INFINITE); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result.load(), WAIT_FAILED) << "still waiting";
  SetEvent(event);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  CloseHandle(event);
}

TEST(Event, AnAutoResetEventLetsOneWaitThrough) {
  HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);

  // A named event is refused with ERROR_NOT_SUPPORTED rather than created.
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, L"Named"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
