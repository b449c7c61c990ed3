/*
 * Exercises named and unnamed mutexes from platform/ipc/mutex.h: naming and lifetime, recursive
 * ownership, timed waits, initial ownership, name rules, and abandonment when an owning thread or
 * process ends. Ownership belongs to a thread, so checks that some other thread can or cannot take
 * the mutex go through OnOtherThread, which blocks until a fresh thread's work returns. Every test
 * first creates a TempSystemRoot, and the process test launches mutex_holder, which keeps the
 * mutex until it is killed.
 */
#include "platform/ipc/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"
#include "platform/core/text.h"

using Platform::Testing::ChildProcess;
using Platform::Testing::TempSystemRoot;

namespace {

// Runs `work` on another thread and returns its result.
template <typename Work>
auto OnOtherThread(Work work) {
  // std::launch::async runs the work as if on a new thread, and get() blocks until it ends, so
  // whatever the work acquired is never owned by the calling thread.
  return std::async(std::launch::async, work).get();
}

// With a zero timeout, WAIT_OBJECT_0 means the mutex was free to another thread and WAIT_TIMEOUT
// that it is owned; a successful probe leaves the mutex owned by a thread that has ended, so the
// next waiter sees it abandoned.
DWORD TryWaitElsewhere(HANDLE mutex) {
  return OnOtherThread([mutex] { return WaitForSingleObject(mutex, 0); });
}

}  // namespace

TEST(Mutex, ExistsWhileAnyHandleIsOpen) {
  TempSystemRoot root;
  // A nonzero last error is seeded so the check below proves OpenMutexW set ERROR_FILE_NOT_FOUND
  // itself.
  SetLastError(1);
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"Solo"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  HANDLE first = CreateMutexW(nullptr, FALSE, L"Solo");
  ASSERT_NE(first, nullptr);
  // CreateMutexW tells a new object from an opened one only through the last error: ERROR_SUCCESS
  // here, ERROR_ALREADY_EXISTS for the second call.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE second = CreateMutexW(nullptr, FALSE, L"Solo");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  HANDLE opened = OpenMutexW(SYNCHRONIZE, FALSE, L"Solo");
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

  // All three handles name one object.
  ASSERT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  EXPECT_EQ(TryWaitElsewhere(opened), WAIT_TIMEOUT);
  // Releasing through a different handle works because the owner is the thread, not the handle it
  // waited on.
  EXPECT_TRUE(ReleaseMutex(second));
  // Taken by a thread that then ends owning it.
  EXPECT_EQ(TryWaitElsewhere(opened), WAIT_OBJECT_0);

  for (HANDLE h : {first, second, opened}) EXPECT_TRUE(CloseHandle(h));
  // Once the last handle closes, the name is gone even though the object was left abandoned.
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"Solo"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE again = CreateMutexW(nullptr, FALSE, L"Solo");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "a new object once the last handle closed";
  // The new object is not the abandoned one.
  EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(again));
  EXPECT_TRUE(CloseHandle(again));
}

TEST(Mutex, OwnerMayWaitAgainAndMustReleaseAsOften) {
  TempSystemRoot root;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Nested");
  // Each successful wait by the owner adds one to its count, so three waits need three releases
  // before another thread can take the mutex.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(TryWaitElsewhere(mutex), WAIT_TIMEOUT) << "still owned after " << i << " releases";
    EXPECT_TRUE(ReleaseMutex(mutex));
  }
  // One release too many: the count is already zero, so this thread is no longer the owner.
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  // taken holds the main thread until the other thread owns the mutex; done holds the owner until
  // the main thread has checked it can neither release nor take it.
  std::promise<void> taken, done;
  std::thread other([&] {
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    taken.set_value();
    done.get_future().wait();
    EXPECT_TRUE(ReleaseMutex(mutex));
  });
  taken.get_future().wait();
  EXPECT_FALSE(ReleaseMutex(mutex)) << "only the owner releases";
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  // WAIT_TIMEOUT, not abandoned, because the owning thread is still alive.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
  done.set_value();
  other.join();
  // The other thread released before ending, so this wait is a plain WAIT_OBJECT_0.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(CloseHandle(mutex));
}

TEST(Mutex, TimedWaitEndsAfterItsTimeOrWhenReleased) {
  TempSystemRoot root;
  // Created owned by this thread, so every wait from another thread must block.
  HANDLE mutex = CreateMutexW(nullptr, TRUE, L"Timed");
  ASSERT_NE(mutex, nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(OnOtherThread([mutex] { return WaitForSingleObject(mutex, 120); }), WAIT_TIMEOUT);
  // The timed-out wait must have lasted at least its full 120 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));

  auto waiter = std::async(std::launch::async, [mutex] {
    const DWORD result = WaitForSingleObject(mutex, 30000);
    // The waiter releases what it took so its thread does not end as owner and leave the mutex
    // abandoned.
    if (result == WAIT_OBJECT_0) ReleaseMutex(mutex);
    return result;
  });
  // Gives the waiter time to block before the release; a waiter that has not blocked yet still
  // takes the mutex within its 30 s limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(mutex));
}

TEST(Mutex, InitialOwnershipOnlyForTheCreator) {
  TempSystemRoot root;
  HANDLE created = CreateMutexW(nullptr, TRUE, L"Initial");
  EXPECT_EQ(TryWaitElsewhere(created), WAIT_TIMEOUT);
  // A second create asking for ownership opens the existing object and gets none.
  const DWORD second = OnOtherThread([] {
    HANDLE h = CreateMutexW(nullptr, TRUE, L"Initial");
    const DWORD error = GetLastError();
    const DWORD wait = WaitForSingleObject(h, 0);
    CloseHandle(h);
    // Only an open of the existing object can yield the expected WAIT_TIMEOUT; any other create is
    // turned into WAIT_FAILED.
    return error == ERROR_ALREADY_EXISTS ? wait : WAIT_FAILED;
  });
  EXPECT_EQ(second, WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(created));
  EXPECT_TRUE(CloseHandle(created));
}

TEST(Mutex, NamesAreCaseSensitiveAndMayHoldAnyCharacter) {
  TempSystemRoot root;
  // Names that differ only in case, hold slashes or dots, carry a Global prefix or non-ASCII
  // letters must all be separate objects; the two long names share a 400-byte UTF-8 prefix (é
  // takes two bytes) and differ only at the end.
  const std::wstring names[] = {L"name",     L"Name",           L"a/b",  L"a%2Fb",
                                L"..",       L".",              L"Global\\x", L"caf\u00e9",
                                std::wstring(200, L'\u00e9'), std::wstring(200, L'\u00e9') + L"x"};
  std::vector<HANDLE> handles;
  for (const auto& name : names) {
    // Created owned, so each handle is released before it is closed; ERROR_SUCCESS for every name
    // proves no two met one object.
    HANDLE h = CreateMutexW(nullptr, TRUE, name.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "a distinct object: " << Platform::ToUtf8(name);
    handles.push_back(h);
  }
  for (HANDLE h : handles) {
    EXPECT_TRUE(ReleaseMutex(h));
    CloseHandle(h);
  }
  // A name of MAX_PATH + 1 characters is refused.
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, std::wstring(MAX_PATH + 1, L'x').c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST(Mutex, UnnamedMutexIsPrivate) {
  TempSystemRoot root;
  HANDLE a = CreateMutexW(nullptr, TRUE, nullptr);
  // An empty name counts as no name, so this is a second private object.
  HANDLE b = CreateMutexW(nullptr, FALSE, L"");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(TryWaitElsewhere(a), WAIT_TIMEOUT);
  EXPECT_EQ(TryWaitElsewhere(b), WAIT_OBJECT_0) << "a second unnamed mutex is another object";
  // An empty name cannot be opened, and the error is a parameter error rather than not found.
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(ReleaseMutex(a));
  CloseHandle(a);
  CloseHandle(b);
}

TEST(Mutex, OwnerThreadEndingAbandonsIt) {
  TempSystemRoot root;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Abandoned");
  // The thread takes the mutex and ends without releasing it, which abandons it.
  std::thread([mutex] { EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0); }).join();
  EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_ABANDONED);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "owned after the abandoned wait";
  // The abandoned wait and the next wait both counted as acquisitions, so two releases bring the
  // count back to zero.
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(TryWaitElsewhere(mutex), WAIT_OBJECT_0) << "a plain wait once the state was taken over";
  CloseHandle(mutex);
}

TEST(Mutex, KilledOwnerProcessAbandonsIt) {
  TempSystemRoot root;
  // The name contains a space; it reaches mutex_holder as one argv entry.
  ChildProcess holder(Platform::Testing::HelperProgram("mutex_holder"), {"Shared mutex"});
  std::string line;
  ASSERT_TRUE(holder.ReadLine(line));
  ASSERT_EQ(line, "held");

  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, L"Shared mutex");
  ASSERT_NE(mutex, nullptr) << "the child's handle keeps the object";
  // The living child owns the mutex, so this times out and this thread, not being owner, cannot
  // release it.
  EXPECT_EQ(WaitForSingleObject(mutex, 50), WAIT_TIMEOUT);
  EXPECT_FALSE(ReleaseMutex(mutex));

  auto waiter = std::async(std::launch::async, [mutex] { return WaitForSingleObject(mutex, 30000); });
  // SIGKILL gives the child no chance to release, so the mutex is abandoned through the death of
  // its process.
  holder.Kill(SIGKILL);
  // Wait reports a death by signal as the negative signal number.
  EXPECT_EQ(holder.Wait(), -SIGKILL);
  EXPECT_EQ(waiter.get(), WAIT_ABANDONED);
  // The waiter's thread has ended in turn, so the next wait is abandoned again;
  // this thread takes it and then it behaves normally.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(TryWaitElsewhere(mutex), WAIT_OBJECT_0);
  CloseHandle(mutex);
}

TEST(Mutex, ClosedHandleIsNoLongerAMutex) {
  TempSystemRoot root;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Closed");
  EXPECT_TRUE(CloseHandle(mutex));
  // After CloseHandle the value no longer names an object, so waits and releases through it fail
  // with ERROR_INVALID_HANDLE.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}
