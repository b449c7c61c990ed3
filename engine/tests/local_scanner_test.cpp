/*
 * Tests that scanner version and date values are formatted as text, including the empty and
 * refused cases. It also tests that CreateLocalScanner returns null and logs once when no loader
 * is registered.
 */
#include "engine/local_scanner.h"

#include <gtest/gtest.h>

#include "common/date_time.h"
#include "common/di_objects.h"
#include "common/testing/log_capture.h"

namespace {

using Velqa::Tarvex::FormatScannerDate;
using Velqa::Tarvex::FormatScannerVersion;

TEST(LocalScanner, VersionIsEmptyWhenItsFirstTwoNumbersAreZero) {
  EXPECT_EQ(FormatScannerVersion({{8, 3, 70, 12}}), "8.3.70.12");
  EXPECT_EQ(FormatScannerVersion({{0, 1, 0, 0}}), "0.1.0.0");
  // Both leading numbers zero means no version, even when the later two are set.
  EXPECT_EQ(FormatScannerVersion({{0, 0, 5, 6}}), "");
}

TEST(LocalScanner, DateIsUtcIsoTextAndRefusesYearsBefore1970) {
  EXPECT_EQ(FormatScannerDate({2024, 5, 1, 10, 20, 30}), "2024-05-01T10:20:30Z");
  EXPECT_EQ(FormatScannerDate({1970, 1, 1, 0, 0, 0}), "1970-01-01T00:00:00Z");
  // A year and month of zero yield an empty string, whatever the other fields hold.
  EXPECT_EQ(FormatScannerDate({0, 0, 17, 3, 0, 0}), "") << "no year and month: no date";
  try {
    // The last second before 1970 is refused with DateTimeMalformedError, whose message repeats
    // the date in the same ISO form.
    FormatScannerDate({1969, 12, 31, 23, 59, 59});
    ADD_FAILURE() << "a date before 1970 was accepted";
  } catch (const Velqa::DateTimeMalformedError& e) {
    EXPECT_EQ(std::string(e.what()), "FromDateValues failed, invalid tm: 1969-12-31T23:59:59Z");
  }
}

TEST(LocalScanner, NoneWithoutARegisteredLoader) {
  Logging::Testing::LogCapture log;
  Velqa::Tarvex::DiObjects::Clear();
  EXPECT_EQ(Velqa::Tarvex::CreateLocalScanner(0), nullptr);
  EXPECT_EQ(log.Count("Could not load core loader"), 1u);
}

}  // namespace
