#pragma once
// The file-protection filter of the emulated machine. The real-time module
// writes its protected items and the processes exempt from them into one
// machine file ("fileprotection/filter.json"); while the filter is enabled, the
// file calls that change anything at or under an item fail with
// ERROR_ACCESS_DENIED for every process that is not exempt. Paths compare
// case-insensitively after normalisation.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/win_types.h"

namespace Platform::FileProtection {

struct ExemptProcess {
  DWORD pid = 0;
  std::uint64_t startTime = 0;  // as ProcessStartTime gives it
};

struct Filter {
  bool enabled = false;
  std::vector<std::wstring> items;         // Windows paths
  std::vector<ExemptProcess> processes;
  std::vector<std::wstring> images;        // Windows paths of exempt programs
};

bool WriteFilter(const Filter& filter);
Filter ReadFilter();

// True, with the last error set to ERROR_ACCESS_DENIED, when the calling
// process may not change the host path.
bool DeniesChange(const std::filesystem::path& host);

}  // namespace Platform::FileProtection
