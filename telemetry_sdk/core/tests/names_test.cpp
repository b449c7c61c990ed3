/*
 * Checks the lookups that turn error codes, category and subcategory pairs, and client types into
 * names. Each table lists known values and values just outside them, showing which lookups answer
 * an empty string and which build a fallback name from the number.
 */
#include <gtest/gtest.h>

#include <string>

#include "telemetry_sdk/core/category_names.h"
#include "telemetry_sdk/core/error_code.h"

namespace Velqa::Telemetry {
namespace {

TEST(ErrorCodeNames, EveryCodeHasItsNameAndOthersNone) {
  const struct {
    std::int32_t code;
    std::string name;
  } cases[] = {{0, "Success"},          {4, "UnitializingError"}, {18, "KpcSendFailed"},
               {28, "BCryptStatusAuthTagMismatch"}, {47, "SubmitSyncTimeout"}, {56, "TooManyRequests"},
               {57, ""},                {-1, ""},                 {2147483647, ""}};
  // Codes 0 to 56 all have names; 57, -1 and the largest int32 answer an empty string.
  for (const auto& c : cases) EXPECT_EQ(ErrorCodeName(c.code), c.name) << c.code;
  for (std::int32_t code = 0; code <= 56; ++code) EXPECT_NE(std::string(ErrorCodeName(code)), "") << code;
  // The overload taking the ErrorCode enum gives the same names.
  EXPECT_STREQ(ErrorCodeName(ErrorCode::IndexRenameError), "IndexRenameError");
}

TEST(CategoryNames, CategoryAndSubcategoryJoinWithTheirFallbacks) {
  const struct {
    std::int32_t category;
    std::int32_t subcategory;
    std::string name;
  } cases[] = {
      {1, 7, "Firewall/Unknown7"},      {1, 3, "Firewall/FirewallExe"},         {9, 2, "/Subcategory2"},
      {2, -1, "CrashDump/Subcategory-1"}, {5, 3, "Reports/Subcategory3"},      {0, 0, "None/Subcategory0"},
      {2, 2, "CrashDump/DumpDrivers"},  {3, 3, "Antivirus/AntivirusWardelExe"}, {4, 0, "Statistics/None"},
      {6, 1, "Internal/InternalTest"},  {6, 2, "Internal/Subcategory2"},       {-1, 1, "/Subcategory1"},
      {1, -2, "Firewall/Unknown-2"},
  };
  // An unknown category leaves the part before the slash empty; an unknown subcategory becomes
  // Unknown<n> under Firewall but Subcategory<n> elsewhere, so 1/7 is Firewall/Unknown7 and 2/-1
  // is CrashDump/Subcategory-1.
  for (const auto& c : cases) EXPECT_EQ(GetCategoryName(c.category, c.subcategory), c.name);
}

TEST(CategoryNames, ClientTypesOutsideTheTableAreEmpty) {
  const struct {
    std::int32_t type;
    std::string name;
  } cases[] = {{0, "None"}, {1, "Production"}, {2, "Test"}, {3, "QA"}, {4, ""}, {-1, ""}};
  // Types 0 to 3 are named; 4 and -1 give an empty string.
  for (const auto& c : cases) EXPECT_EQ(ClientTypeName(c.type), c.name) << c.type;
}

}  // namespace
}  // namespace Velqa::Telemetry
