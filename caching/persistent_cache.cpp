/*
 * Holds one mutex-guarded hook that every cache load task runs first.
 */
#include "caching/persistent_cache.h"

namespace Velqa::Caching {
namespace {

std::mutex g_hookMutex;
std::function<void()> g_loadTaskHook;

}  // namespace

void SetLoadTaskHookForTesting(std::function<void()> hook) {
  std::lock_guard lock(g_hookMutex);
  g_loadTaskHook = std::move(hook);
}

void RunLoadTaskHook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hookMutex);
    // Copied under the lock and run outside it, so a slow hook never holds the mutex.
    hook = g_loadTaskHook;
  }
  if (hook) hook();
}

}  // namespace Velqa::Caching
