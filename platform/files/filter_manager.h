#pragma once
// The filter manager of the emulated machine: the loaded file-system filters,
// kept in "fltmgr/filters.json" under the system root, which tests fill and
// fltmc.exe changes. Enumeration returns aggregate standard information
// records in their documented binary layout, names and altitudes as UTF-16.

#include <string>
#include <vector>

#include "platform/core/handles.h"

enum FILTER_INFORMATION_CLASS {
  FilterFullInformation = 0,
  FilterAggregateBasicInformation = 1,
  FilterAggregateStandardInformation = 2,
};

inline constexpr ULONG FLTFL_ASI_IS_MINIFILTER = 0x00000001;
inline constexpr ULONG FLTFL_ASI_IS_LEGACYFILTER = 0x00000002;

// Name and altitude sit behind the record; their offsets count from its start,
// their lengths are in bytes.
struct FILTER_AGGREGATE_STANDARD_INFORMATION {
  ULONG NextEntryOffset;
  ULONG Flags;
  union {
    struct {
      ULONG Flags;
      ULONG FrameID;
      ULONG NumberOfInstances;
      USHORT FilterNameLength;
      USHORT FilterNameBufferOffset;
      USHORT FilterAltitudeLength;
      USHORT FilterAltitudeBufferOffset;
    } MiniFilter;
    struct {
      ULONG Flags;
      USHORT FilterNameLength;
      USHORT FilterNameBufferOffset;
      USHORT FilterAltitudeLength;
      USHORT FilterAltitudeBufferOffset;
    } LegacyFilter;
  } Type;
};
using PFILTER_AGGREGATE_STANDARD_INFORMATION = FILTER_AGGREGATE_STANDARD_INFORMATION*;

inline constexpr HRESULT ERROR_FLT_FILTER_NOT_FOUND = static_cast<HRESULT>(0x801F0013);

// Only FilterAggregateStandardInformation is supported (E_INVALIDARG otherwise).
// A buffer too small for the entry answers HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)
// with the size needed in *bytesReturned and does not move on; after the last
// entry (or with none loaded) HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS). FilterFindFirst
// gives a handle only when it returned an entry.
HRESULT FilterFindFirst(FILTER_INFORMATION_CLASS informationClass, LPVOID buffer, DWORD bufferSize,
                        LPDWORD bytesReturned, LPHANDLE filterFind);
HRESULT FilterFindNext(HANDLE filterFind, FILTER_INFORMATION_CLASS informationClass, LPVOID buffer,
                       DWORD bufferSize, LPDWORD bytesReturned);
HRESULT FilterFindClose(HANDLE filterFind);

namespace Platform::FilterManager {

struct Filter {
  std::u16string name;  // may hold any code units, valid UTF-16 or not
  std::u16string altitude;
  ULONG frameId = 0;
  ULONG instances = 0;
  bool legacy = false;
};

// The loaded filters in load order; none when the model is missing or unreadable.
std::vector<Filter> LoadedFilters();
// Replaces the loaded filters; false with the last error set on failure.
bool WriteLoadedFilters(const std::vector<Filter>& filters);
// Removes the filter of that name (names compare ignoring case) under a lock
// that other processes respect; false with ERROR_NOT_FOUND when none is loaded.
bool UnloadFilter(const std::u16string& name);

}  // namespace Platform::FilterManager
