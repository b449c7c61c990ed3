/*
 * Exercises the RAII helpers: the generic Scoped holder, OnScopeExit, MemoryReleaseGuard,
 * WinHandle, the shared handle from MakeWinHandle, CheckWinApiResult and the module deleters. Most
 * tests build objects in an inner block. After the block ends, they check which release callbacks
 * ran, in what order and with which values. The CheckWinApiResult test routes logging into a local
 * recorder through Logging::SetLogCallbacks and removes that route at its end.
 */
#include "common/scoped.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "common/logging.h"
#include "platform/core/memory.h"
#include "platform/files/module.h"
#include "platform/ipc/mutex.h"
#include "platform/testing/temp_root.h"

using namespace Velqa;

TEST(Scoped, DeleterDecidesAboutEveryValue) {
  std::vector<void*> released;
  {
    // Unlike WinHandle below, Scoped passes even nullptr and INVALID_HANDLE_VALUE to its deleter;
    // only a null deleter means no call.
    Scoped<void*> null(nullptr, [&](void* v) { released.push_back(v); });
    Scoped<void*> invalid(INVALID_HANDLE_VALUE, [&](void* v) { released.push_back(v); });
    Scoped<void*> noDeleter(reinterpret_cast<void*>(8), nullptr);
    // Get() exposes the stored value by address, so an out-parameter style write replaces the
    // initial nullptr, and 12 is what gets released.
    Scoped<void*> filled(nullptr, [&](void* v) { released.push_back(v); });
    *filled.Get() = reinterpret_cast<void*>(12);
  }
  // Destruction runs filled (12), then noDeleter (no call), then invalid, then null, which gives
  // this sequence.
  const std::vector<void*> expected{reinterpret_cast<void*>(12), INVALID_HANDLE_VALUE, nullptr};
  EXPECT_EQ(released, expected);  // reverse order of construction

  bool ran = false;
  { Scoped<bool> flag(true, [&](bool value) { ran = value; }); }
  EXPECT_TRUE(ran);
}

TEST(Scoped, OnScopeExitRunsOnceSwallowsAndCanBeDisarmed) {
  int runs = 0;
  { OnScopeExit guard([&] { ++runs; }); }
  EXPECT_EQ(runs, 1);
  // An exception thrown by the action is swallowed by the destructor rather than propagated.
  EXPECT_NO_THROW({ OnScopeExit guard([] { throw std::runtime_error("clean-up failed"); }); });
  {
    OnScopeExit guard([&] { ++runs; });
    // Calling SetAction with no argument disarms the guard, so runs stays at 1.
    guard.SetAction();
  }
  EXPECT_EQ(runs, 1);
  try {
    OnScopeExit guard([&] { ++runs; });
    throw std::runtime_error("leaving by exception");
  } catch (const std::runtime_error&) {
  }
  // The guard also ran while unwinding from the throw, which moves runs from 1 to 2.
  EXPECT_EQ(runs, 2);
}

TEST(Scoped, MemoryReleaseGuard) {
  HLOCAL memory = LocalAlloc(LPTR, 16);
  { MemoryReleaseGuard<HLOCAL, LocalFree> guard(memory); }
  EXPECT_EQ(memory, nullptr);  // freed (ASan reports a leak otherwise) and nulled

  // Disarm leaves the memory with the caller, so the test frees it by hand below.
  HLOCAL kept = LocalAlloc(LPTR, 16);
  {
    MemoryReleaseGuard<HLOCAL, LocalFree> guard(kept);
    guard.Disarm();
  }
  ASSERT_NE(kept, nullptr);
  LocalFree(kept);
}

TEST(Scoped, WinHandleSkipsNullAndInvalid) {
  std::vector<HANDLE> closed;
  const auto record = [&](HANDLE h) { closed.push_back(h); };
  { WinHandle a(nullptr, record), b(INVALID_HANDLE_VALUE, record), c(reinterpret_cast<HANDLE>(4), record); }
  // Only the handle value 4 reached the closer; null and INVALID_HANDLE_VALUE are skipped.
  EXPECT_EQ(closed, std::vector<HANDLE>{reinterpret_cast<HANDLE>(4)});

  Platform::Testing::TempSystemRoot root;
  const HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  ASSERT_NE(mutex, nullptr);
  auto shared = MakeWinHandle(mutex);
  // The copies share one handle, which is closed only when the last copy is reset.
  auto second = shared;
  shared.reset();
  // Waiting on an unowned mutex acquires it, hence the ReleaseMutex right after.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "still open while shared";
  ReleaseMutex(mutex);
  second.reset();
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(mutex)) << "MakeWinHandle closed it";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_NO_THROW(MakeWinHandle(INVALID_HANDLE_VALUE).reset());
}

namespace {
std::vector<std::string> g_lines;
void WriteLine(void*, Logging::LogSeverity level, const char*, const char*, const char* message) {
  g_lines.push_back(std::to_string(static_cast<int>(level)) + " " + message);
}
bool Enabled(void*, Logging::LogSeverity, const char*, const char*) { return true; }
}  // namespace

TEST(Scoped, CheckWinApiResult) {
  // Routes log output into g_lines; Enabled accepts every severity.
  Logging::SetLogCallbacks(nullptr, WriteLine, Enabled, {});
  SetLastError(ERROR_ACCESS_DENIED);
  // A true result ignores the pending last error and logs nothing.
  EXPECT_NO_THROW(CheckWinApiResult(true, "AuthUser: LookupAccountSid failed."));
  EXPECT_TRUE(g_lines.empty());
  try {
    CheckWinApiResult(false, "AuthUser: LookupAccountSid failed.");
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    // Code 5 is the ERROR_ACCESS_DENIED set above, taken from the last error at the time of the
    // failure.
    EXPECT_EQ(e.code(), std::error_code(5, Platform::Win32Category()));
    EXPECT_STREQ(e.what(), "AuthUser: LookupAccountSid failed.: Access is denied.");
  }
  // The logged line is severity 3, then the message and the numeric code after "Error:".
  EXPECT_EQ(g_lines, std::vector<std::string>{"3 AuthUser: LookupAccountSid failed. Error: 5"});
  Logging::SetLogCallbacks(nullptr, nullptr, nullptr, {});
}

TEST(Scoped, ModuleDeleters) {
  Platform::Testing::TempSystemRoot root;
  int uninitialized = 0;

  // Not loaded: the holder is only freed.
  EXPECT_EQ(GetModuleHandleA("vqamsitvx.dll"), nullptr);
  // The plug-in is not loaded yet, so the deleter only frees the holder and leaves the counter at
  // 0. A null holder is accepted too.
  AmsiPluginHolderDeleter(new AmsiPluginHolder{&uninitialized});
  AmsiPluginHolderDeleter(nullptr);
  EXPECT_EQ(uninitialized, 0);

  HMODULE module = LoadLibraryW(L"vqamsitvx.dll");
  ASSERT_NE(module, nullptr);
  // No instance: the plug-in stays loaded.
  AmsiPluginHolderDeleter(new AmsiPluginHolder{nullptr});
  EXPECT_EQ(GetModuleHandleA("vqamsitvx.dll"), module);

  // With the plug-in loaded and an instance given, the deleter counts through the instance (0 to
  // 1) and releases the single load taken above.
  AmsiPluginHolderDeleter(new AmsiPluginHolder{&uninitialized});
  EXPECT_EQ(uninitialized, 1);
  EXPECT_EQ(GetModuleHandleA("vqamsitvx.dll"), nullptr) << "the plug-in was released";

  HMODULE guarded = LoadLibraryW(L"vqamsitvx.dll");
  ASSERT_NE(guarded, nullptr);
  { Scoped<HMODULE> owner(guarded, [](HMODULE m) { FreeLibraryDeleter(m); }); }
  EXPECT_EQ(GetModuleHandleA("vqamsitvx.dll"), nullptr);
  // FreeLibraryDeleter accepts a null module.
  HMODULE none = nullptr;
  FreeLibraryDeleter(none);
}
