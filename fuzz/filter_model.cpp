// The filter manager's model as the machine holds it: whatever "fltmgr/filters.json"
// says, enumeration never fails loudly, every record it returns keeps its name and
// altitude inside the bytes it reported, and unloading keeps the other filters.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "platform/files/filter_manager.h"
#include "platform/testing/temp_root.h"

// Each input becomes the filters file under the temporary root; enumeration then runs through the
// find calls and is compared with the platform's own filter list.
TARVEX_FUZZ_TARGET(filter_model) {
  static Platform::Testing::TempSystemRoot root;
  const auto path = root.Path() / "fltmgr" / "filters.json";
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before any reader opens it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << Fuzz::Text(data, size);

  // Taken before enumeration, so the record count and the unload check both compare against this
  // one list.
  const auto loaded = Platform::FilterManager::LoadedFilters();
  DWORD needed = 0;
  HANDLE find = INVALID_HANDLE_VALUE;
  // A probe with no buffer: the expected answer is ERROR_INSUFFICIENT_BUFFER with the record's
  // size in needed; any other answer skips the loop, and only ERROR_NO_MORE_ITEMS then passes the
  // end check.
  HRESULT result = FilterFindFirst(FilterAggregateStandardInformation, nullptr, 0, &needed, &find);
  std::vector<unsigned char> buffer;
  bool first = true;
  size_t seen = 0;
  // Each round makes two calls: a sized call that reads the record, then an empty call that probes
  // the next record's size.
  while (result == HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)) {
    FUZZ_CHECK(needed >= sizeof(FILTER_AGGREGATE_STANDARD_INFORMATION), "a record shorter than its fixed part");
    buffer.assign(needed, 0);
    DWORD used = 0;
    // Only the first sized call goes through FilterFindFirst, which gives the handle; later calls
    // continue on that handle.
    result = first ? FilterFindFirst(FilterAggregateStandardInformation, buffer.data(), needed, &used, &find)
                   : FilterFindNext(find, FilterAggregateStandardInformation, buffer.data(), needed, &used);
    FUZZ_CHECK(result == S_OK && used == needed, "a buffer of the answered size is not enough");
    FILTER_AGGREGATE_STANDARD_INFORMATION info{};
    // Copied out rather than cast, because the byte vector promises no alignment for the
    // structure.
    std::memcpy(&info, buffer.data(), sizeof info);
    const auto& mini = info.Type.MiniFilter;
    const auto& legacy = info.Type.LegacyFilter;
    // Any flags value other than the legacy flag is read through the minifilter layout.
    const bool isLegacy = info.Flags == FLTFL_ASI_IS_LEGACYFILTER;
    // Ends are offsets from the record start; for example, offset 40 with length 10 ends at 50,
    // which must not pass used.
    const size_t nameEnd = isLegacy ? size_t{legacy.FilterNameBufferOffset} + legacy.FilterNameLength
                                    : size_t{mini.FilterNameBufferOffset} + mini.FilterNameLength;
    const size_t altitudeEnd = isLegacy ? size_t{legacy.FilterAltitudeBufferOffset} + legacy.FilterAltitudeLength
                                        : size_t{mini.FilterAltitudeBufferOffset} + mini.FilterAltitudeLength;
    FUZZ_CHECK(nameEnd <= used && altitudeEnd <= used, "a text outside its record");
    ++seen;
    first = false;
    result = FilterFindNext(find, FilterAggregateStandardInformation, nullptr, 0, &needed);
  }
  FUZZ_CHECK(result == HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS), "enumeration ends without its end result");
  FUZZ_CHECK(seen <= loaded.size(), "more records than filters");
  // The handle is closed only when a sized FilterFindFirst ran; when the first probe already ended
  // enumeration, nothing is closed.
  if (!first) FilterFindClose(find);

  // A second LoadedFilters call reads the list after the unload, and it must be exactly one
  // shorter.
  if (!loaded.empty()) {
    Platform::FilterManager::UnloadFilter(loaded.front().name);
    FUZZ_CHECK(Platform::FilterManager::LoadedFilters().size() == loaded.size() - 1, "unload lost other filters");
  }
  return 0;
}
