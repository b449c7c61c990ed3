// powrprof.dll of the machine, loaded as product code loads it: from the system folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/last_error.h"
#include "platform/files/module.h"
#include "platform/processes/power.h"
#include "platform/testing/temp_root.h"

namespace {

using namespace std::chrono_literals;
using Register = DWORD (*)(DWORD, HANDLE, PHPOWERNOTIFY);
using Unregister = DWORD (*)(HPOWERNOTIFY);

// Collects the event types the callback receives; the mutex is needed because callbacks append to
// types while the test polls Count.
struct Heard {
  std::mutex mutex;
  std::vector<ULONG> types;
  std::size_t Count() {
    std::lock_guard lock(mutex);
    return types.size();
  }
};

// Record is the callback named in DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS; its context is the Heard
// passed as the second member, and it returns 0.
ULONG Record(PVOID context, ULONG type, PVOID) {
  auto* heard = static_cast<Heard*>(context);
  std::lock_guard lock(heard->mutex);
  heard->types.push_back(type);
  return 0;
}

// Checks every 10 ms for at most 400 rounds, about four seconds, until count types have arrived,
// and returns whether they did.
bool WaitFor(Heard& heard, std::size_t count) {
  for (int i = 0; i < 400 && heard.Count() < count; ++i) std::this_thread::sleep_for(10ms);
  return heard.Count() >= count;
}

TEST(Powrprof, StateChangesReachRegisteredCallbacksUntilUnregistered) {
  Platform::Testing::TempSystemRoot root;
  // The temporary system root is set up first, so that the system-folder search finds powrprof.dll
  // there.
  HMODULE powrprof = LoadLibraryExW(L"powrprof.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(powrprof, nullptr) << GetLastError();
  const auto subscribe =
      reinterpret_cast<Register>(GetProcAddress(powrprof, "PowerRegisterSuspendResumeNotification"));
  const auto unsubscribe =
      reinterpret_cast<Unregister>(GetProcAddress(powrprof, "PowerUnregisterSuspendResumeNotification"));
  ASSERT_NE(subscribe, nullptr);
  ASSERT_NE(unsubscribe, nullptr);

  Heard heard;
  DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS parameters{&Record, &heard};
  HPOWERNOTIFY registration = nullptr;
  // Flags value 1 is refused with ERROR_INVALID_PARAMETER; only DEVICE_NOTIFY_CALLBACK registers
  // the callback.
  EXPECT_EQ(subscribe(1, &parameters, &registration), static_cast<DWORD>(ERROR_INVALID_PARAMETER))
      << "only callbacks are offered";
  ASSERT_EQ(subscribe(DEVICE_NOTIFY_CALLBACK, &parameters, &registration), static_cast<DWORD>(ERROR_SUCCESS));

  // Suspending and then waking the machine must give exactly PBT_APMSUSPEND and then
  // PBT_APMRESUMEAUTOMATIC, in that order.
  EXPECT_FALSE(Platform::MachineSuspended()) << "a machine without the file is awake";
  ASSERT_TRUE(Platform::SetMachineSuspended(true));
  ASSERT_TRUE(WaitFor(heard, 1));
  ASSERT_TRUE(Platform::SetMachineSuspended(false));
  ASSERT_TRUE(WaitFor(heard, 2));
  EXPECT_EQ(heard.types, (std::vector<ULONG>{PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC}));

  EXPECT_EQ(unsubscribe(registration), static_cast<DWORD>(ERROR_SUCCESS));
  // Unregistering the same handle a second time fails with ERROR_INVALID_HANDLE.
  EXPECT_EQ(unsubscribe(registration), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  ASSERT_TRUE(Platform::SetMachineSuspended(true));
  // No event is expected after unregistering, so the test sleeps a fixed 300 ms and then checks
  // that the count is still two.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(heard.Count(), 2u) << "nothing after the unregistration";
  FreeLibrary(powrprof);
}

}  // namespace
