/*
 * Backs LocalAlloc and CoTaskMemAlloc with the C heap, so both frees are std::free, and a
 * zero-byte request still returns a one-byte block.
 */
#include "platform/memory.h"

#include <cstdlib>

#include "platform/last_error.h"

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  // Windows hands out a valid block for zero bytes too.
  void* memory = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  if (!memory) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return memory;
}

HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

LPVOID CoTaskMemAlloc(SIZE_T bytes) { return std::malloc(bytes ? bytes : 1); }

void CoTaskMemFree(LPVOID memory) { std::free(memory); }
