#pragma once
// System memory figures, from /proc. Pages are of the host's page size; the
// commit limit is physical memory and swap together, as Windows counts RAM and
// page file; the commit peak is not kept by the host and reads as the current total.

#include "platform/core/last_error.h"

struct PERFORMANCE_INFORMATION {
  DWORD cb;
  SIZE_T CommitTotal;
  SIZE_T CommitLimit;
  SIZE_T CommitPeak;
  SIZE_T PhysicalTotal;
  SIZE_T PhysicalAvailable;
  SIZE_T SystemCache;
  SIZE_T KernelTotal;
  SIZE_T KernelPaged;
  SIZE_T KernelNonpaged;
  SIZE_T PageSize;
  DWORD HandleCount;
  DWORD ProcessCount;
  DWORD ThreadCount;
};
using PPERFORMANCE_INFORMATION = PERFORMANCE_INFORMATION*;

// ERROR_BAD_LENGTH unless cb is the size of the record (104 on Windows and here).
BOOL K32GetPerformanceInfo(PPERFORMANCE_INFORMATION information, DWORD cb);
