#pragma once
// The process heap. Blocks come from the C allocator, so a module that frees a
// block with HeapFree (or free) releases what another module allocated.

#include "platform/core/last_error.h"

inline constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;

HANDLE GetProcessHeap();
// Null on failure (the last error is not set, as on Windows without HEAP_GENERATE_EXCEPTIONS).
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block);
