#include "platform/core/memory.h"

#include <cstdlib>

#include "platform/core/last_error.h"

namespace {
void* Allocate(UINT flags, SIZE_T bytes) {
  // Zero-byte blocks are valid on Windows; keep them distinct from failure.
  void* memory = (flags & LMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
  if (!memory) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return memory;
}
}  // namespace

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) { return Allocate(flags, bytes); }
HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) { return Allocate(flags, bytes); }
HGLOBAL GlobalFree(HGLOBAL memory) {
  std::free(memory);
  return nullptr;
}
LPVOID CoTaskMemAlloc(SIZE_T bytes) { return Allocate(0, bytes); }
void CoTaskMemFree(LPVOID memory) { std::free(memory); }
