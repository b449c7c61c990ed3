#include "platform/processes/region.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/core/last_error.h"
#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"

namespace {

void WriteRegion(const std::string& content) {
  ASSERT_TRUE(Platform::WriteMachineFile(Platform::MachineFolder("os") / "region.json", content));
}

TEST(RegionTest, TheConfiguredLocationAnswersItsTwoLetterCode) {
  Platform::Testing::TempSystemRoot root;
  WriteRegion(R"({"GeoId": 94, "Iso2": "de"})");
  ASSERT_EQ(GetUserGeoID(GEOCLASS_NATION), 94);
  EXPECT_EQ(GetUserGeoID(14), GEOID_NOT_AVAILABLE);

  const int needed = GetGeoInfoW(94, GEO_ISO2, nullptr, 0, 0);
  ASSERT_EQ(needed, 3);
  wchar_t buffer[3] = {L'x', L'x', L'x'};
  EXPECT_EQ(GetGeoInfoW(94, GEO_ISO2, buffer, 3, 0), 3);
  EXPECT_EQ(std::wstring(buffer), L"de");

  wchar_t small[2];
  EXPECT_EQ(GetGeoInfoW(94, GEO_ISO2, small, 2, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(GetGeoInfoW(95, GEO_ISO2, nullptr, 0, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetGeoInfoW(94, 5, nullptr, 0, 0), 0);
}

TEST(RegionTest, WithoutAGeoIdTheLocationIsNotAvailable) {
  Platform::Testing::TempSystemRoot root;
  EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), GEOID_NOT_AVAILABLE);  // no file
  for (const char* content : {R"({"Iso2": "DE"})", R"({"GeoId": "94"})", "[1]", "not json"}) {
    WriteRegion(content);
    EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), GEOID_NOT_AVAILABLE) << content;
  }
}

}  // namespace
