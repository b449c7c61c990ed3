/*
 * Tests DateTime's ISO text and TimeFromTm in UTC and in local time. TZ is pinned in SetUp and
 * cleared in TearDown, so other tests see the default zone.
 */
#include "common/date_time.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace Velqa;

namespace {

// Calendar numbers are stored as tm offsets: years since 1900 and months from 0.
std::tm Tm(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// Runs with a fixed local zone so local results are known.
class DateTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC-02", 1);  // two hours east of UTC
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
};

}  // namespace

TEST_F(DateTimeTest, IsoText) {
  // The third field selects local time, so the same instant prints two hours later and without the
  // Z suffix.
  EXPECT_EQ((DateTime{0, 0, false}).ToIsoString(), "1970-01-01T00:00:00Z");
  EXPECT_EQ((DateTime{0, 0, true}).ToIsoString(), "1970-01-01T02:00:00");
  EXPECT_EQ((DateTime{1714558830, 0, false}).ToIsoString(), "2024-05-01T10:20:30Z");
  EXPECT_EQ(FormatIsoDateTime(Tm(999, 3, 5, 7, 8, 9), true), "0999-03-05T07:08:09");
  std::tm absurd = Tm(2000, 1, 1);
  // A tm_year this large is refused with overflow_error rather than printed.
  absurd.tm_year = INT32_MAX;
  EXPECT_THROW(FormatIsoDateTime(absurd, false), std::overflow_error);
}

TEST_F(DateTimeTest, TimeFromTm) {
  std::tm feb30 = Tm(2024, 2, 30, 12);
  // Feb 30 normalises to Mar 1, and 2024-03-01 12:00 UTC is 1709294400.
  EXPECT_EQ(TimeFromTm(feb30, false), TimeFromTm(Tm(2024, 3, 1, 12), false));
  EXPECT_EQ(TimeFromTm(Tm(2024, 3, 1, 12), false), 1709294400);
  EXPECT_EQ(feb30.tm_mday, 30) << "the caller's record is not normalised";
  EXPECT_EQ(TimeFromTm(Tm(1970, 1, 1, 2), true), 0);

  // Times before the epoch are refused; local 01:00 at UTC+2 is 23:00 UTC the day before, so it
  // fails too.
  try {
    (void)TimeFromTm(Tm(1969, 12, 31, 23, 59, 59), false);
    ADD_FAILURE();
  } catch (const DateTimeMalformedError& e) {
    EXPECT_STREQ(e.what(), "TimeFromTm failed, invalid input datetime: 1969-12-31T23:59:59Z");
  }
  EXPECT_THROW((void)TimeFromTm(Tm(1970, 1, 1, 1), true), DateTimeMalformedError);
}
