#include "platform/core/heap.h"

#include <cstdlib>

namespace {
// Any non-null value that is no descriptor handle ((fd + 1) * 4 is a multiple of 4).
const HANDLE kProcessHeap = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x1001));
}  // namespace

HANDLE GetProcessHeap() { return kProcessHeap; }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (heap != kProcessHeap) return nullptr;
  // Zero bytes still gives a block of its own, as on Windows.
  const SIZE_T size = bytes ? bytes : 1;
  return (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, size) : std::malloc(size);
}

BOOL HeapFree(HANDLE heap, DWORD /*flags*/, LPVOID block) {
  if (heap != kProcessHeap) return Platform::Fail(ERROR_INVALID_HANDLE);
  std::free(block);
  return TRUE;
}
