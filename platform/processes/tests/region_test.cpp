/*
 * Tests the locale and location answers that come from the machine's os/region.json under a
 * temporary system root: the system language from GetLocaleInfoA, and the location from
 * GetUserGeoID and GetGeoInfoW. Values that are missing, wrongly typed or not JSON fall back to
 * English and to no location.
 */
#include "platform/processes/region.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/core/last_error.h"
#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"

namespace {

// length counts the terminator, so one is subtracted. On failure the error number is returned in
// angle brackets so it shows in the assertion message.
std::string Language() {
  char buffer[9] = {};
  const int length = GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SISO639LANGNAME, buffer, sizeof buffer);
  return length > 0 ? std::string(buffer, static_cast<std::size_t>(length - 1)) : "<" + std::to_string(GetLastError()) + ">";
}

TEST(Region, TheLanguageComesFromTheMachineAndDefaultsToEnglish) {
  Platform::Testing::TempSystemRoot root;
  // With no region file written yet, the language defaults to "en".
  EXPECT_EQ(Language(), "en");
  const auto file = Platform::MachineFolder("os") / "region.json";
  const struct {
    std::string content;
    std::string language;
  } cases[] = {{R"({"Language": "de"})", "de"}, {R"({"Language": 7})", "en"}, {"not json", "en"}, {"{}", "en"}};
  for (const auto& c : cases) {
    std::ofstream(file) << c.content;
    EXPECT_EQ(Language(), c.language) << c.content;
  }
  std::ofstream(file) << R"({"Language": "de"})";
  // A null buffer asks for the size: "de" plus its terminator needs 3. A 2-character buffer then
  // fails with ERROR_INSUFFICIENT_BUFFER.
  EXPECT_EQ(GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SISO639LANGNAME, nullptr, 0), 3);
  char small[2];
  EXPECT_EQ(GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SISO639LANGNAME, small, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // An unsupported info type fails with ERROR_INVALID_FLAGS.
  EXPECT_EQ(GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, 0x5A, small, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
}


void WriteRegion(const std::string& content) {
  ASSERT_TRUE(Platform::WriteMachineFile(Platform::MachineFolder("os") / "region.json", content));
}

TEST(RegionTest, TheConfiguredLocationAnswersItsTwoLetterCode) {
  Platform::Testing::TempSystemRoot root;
  WriteRegion(R"({"GeoId": 94, "Iso2": "de"})");
  // Only the nation class is answered from the file; another class gives GEOID_NOT_AVAILABLE.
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
  // Only the configured GeoId is known; any other id fails with ERROR_INVALID_PARAMETER, and an
  // unsupported info type returns 0.
  EXPECT_EQ(GetGeoInfoW(95, GEO_ISO2, nullptr, 0, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetGeoInfoW(94, 5, nullptr, 0, 0), 0);
}

TEST(RegionTest, WithoutAGeoIdTheLocationIsNotAvailable) {
  Platform::Testing::TempSystemRoot root;
  EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), GEOID_NOT_AVAILABLE);  // no file
  // An Iso2 without a GeoId, a GeoId given as a string, a non-object and text that is not JSON all
  // mean no location.
  for (const char* content : {R"({"Iso2": "DE"})", R"({"GeoId": "94"})", "[1]", "not json"}) {
    WriteRegion(content);
    EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), GEOID_NOT_AVAILABLE) << content;
  }
}

}  // namespace
