#pragma once
// Names of report categories, subcategories and client types as the library logs them.

#include <cstdint>
#include <string>

namespace Velqa::Telemetry {

enum class ReportCategory : std::int32_t {
  None = 0,
  Firewall = 1,
  CrashDump = 2,
  Antivirus = 3,
  Statistics = 4,
  Reports = 5,
  Internal = 6,
};

// "" outside 0..6.
const char* CategoryName(std::int32_t category);
// "%s/%s" of the category's and the subcategory's names.
std::string GetCategoryName(std::int32_t category, std::int32_t subcategory);
// 0 "None", 1 "Production", 2 "Test", 3 "QA"; "" otherwise.
const char* ClientTypeName(std::int32_t clientType);

}  // namespace Velqa::Telemetry
