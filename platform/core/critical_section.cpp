/*
 * Critical sections backed by a heap-allocated std::recursive_mutex stored in the struct's Lock
 * pointer. An Initialize call must come first and Delete last, since enter, try and leave
 * dereference Lock without checks. The spin count is only stored.
 */
#include "platform/core/critical_section.h"

#include <mutex>
#include <new>

#include "platform/core/last_error.h"

namespace {
std::recursive_mutex& LockOf(LPCRITICAL_SECTION section) { return *static_cast<std::recursive_mutex*>(section->Lock); }
}  // namespace

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount) {
  if (!section) return Platform::Fail(ERROR_INVALID_PARAMETER);
  // With nothrow, a failed allocation leaves Lock null and is reported as ERROR_NOT_ENOUGH_MEMORY
  // instead of throwing.
  section->Lock = new (std::nothrow) std::recursive_mutex;
  if (!section->Lock) return Platform::Fail(ERROR_NOT_ENOUGH_MEMORY);
  section->SpinCount = spinCount;
  return TRUE;
}

void InitializeCriticalSection(LPCRITICAL_SECTION section) { InitializeCriticalSectionAndSpinCount(section, 0); }

void EnterCriticalSection(LPCRITICAL_SECTION section) { LockOf(section).lock(); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) { return LockOf(section).try_lock() ? TRUE : FALSE; }

void LeaveCriticalSection(LPCRITICAL_SECTION section) { LockOf(section).unlock(); }

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
  delete static_cast<std::recursive_mutex*>(section->Lock);
  // A null Lock makes a repeated delete a no-op.
  section->Lock = nullptr;
}
