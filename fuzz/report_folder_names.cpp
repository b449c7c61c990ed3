// Names of the entries of the telemetry working directory, which anything with
// access to the folder may create: a name taken for a report folder must be the
// GUID's own text again, in some case.

#include <cwctype>
#include <string>

#include "fuzz/fuzz_target.h"
#include "telemetry_sdk/core/report_index.h"
#include "telemetry_sdk/core/utils.h"

TARVEX_FUZZ_TARGET(report_folder_names) {
  std::wstring name;
  for (std::size_t i = 0; i + 1 < size; i += 2) name += static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
  GUID id{};
  if (!Velqa::Telemetry::ParseReportFolderName(name.c_str(), id)) return 0;
  std::wstring upper = name;
  for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  FUZZ_CHECK(Velqa::Telemetry::Utils::GuidToString(id) == upper, "a report folder name did not read back");
  return 0;
}
