/*
 * Turns numeric category, subcategory and client-type codes into the text the library logs. Two
 * fixed tables give the names, and codes outside a table fall back to empty text or to a generated
 * name. GetCategoryName joins the category's name and the subcategory's name with a slash.
 */
#include "telemetry_sdk/core/category_names.h"

#include <fmt/format.h>

#include <array>

namespace Velqa::Telemetry {
namespace {

constexpr std::array<const char*, 7> kCategories = {"None",       "Firewall", "CrashDump", "Antivirus",
                                                     "Statistics", "Reports",  "Internal"};

// Named subcategories 0..3 of each category (null: the row's fallback).
constexpr std::array<std::array<const char*, 4>, 7> kSubcategories = {{
    {nullptr, nullptr, nullptr, nullptr},
    {"None", "FirewallPortscans", "FirewallTrafficStats", "FirewallExe"},
    {"None", "DumpApplication", "DumpDrivers", nullptr},
    {"None", "AntivirusAMSI", "AntivirusCleanExe", "AntivirusWardelExe"},
    {"None", "StatisticsAntivirus", "StatisticsFirewall", "StatisticsAMSI"},
    {"None", "ReportsError", "ReportsWarning", nullptr},
    {"None", "InternalTest", nullptr, nullptr},
}};

std::string SubcategoryName(std::int32_t category, std::int32_t subcategory) {
  const bool known = category >= 0 && category < static_cast<std::int32_t>(kSubcategories.size());
  if (known && subcategory >= 0 && subcategory < 4) {
    if (const char* name = kSubcategories[static_cast<std::size_t>(category)][static_cast<std::size_t>(subcategory)])
      return name;
  }
  // Only the Firewall row uses the "Unknown" prefix. Every other category gets "Subcategory",
  // including row 0, whose cells are all null, and codes outside the table.
  if (category == static_cast<std::int32_t>(ReportCategory::Firewall)) return fmt::format("Unknown{}", subcategory);
  return fmt::format("Subcategory{}", subcategory);
}

}  // namespace

const char* CategoryName(std::int32_t category) {
  return category >= 0 && static_cast<std::size_t>(category) < kCategories.size()
             ? kCategories[static_cast<std::size_t>(category)]
             : "";
}

// A category outside 0..6 gives an empty first half, so (9, 2) logs as "/Subcategory2".
std::string GetCategoryName(std::int32_t category, std::int32_t subcategory) {
  return fmt::format("{}/{}", CategoryName(category), SubcategoryName(category, subcategory));
}

const char* ClientTypeName(std::int32_t clientType) {
  constexpr std::array<const char*, 4> kNames = {"None", "Production", "Test", "QA"};
  return clientType >= 0 && static_cast<std::size_t>(clientType) < kNames.size()
             ? kNames[static_cast<std::size_t>(clientType)]
             : "";
}

}  // namespace Velqa::Telemetry
