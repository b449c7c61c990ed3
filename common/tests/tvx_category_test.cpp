/*
 * Checks the tvx_errors error category's messages, its identity in std::error_code comparisons,
 * and the helpers that throw system_error and last_error_exception with formatted texts.
 */
#include "common/tvx_category.h"

#include <gtest/gtest.h>

#include "common/last_error_exception.h"
#include "platform/core/last_error.h"

using Velqa::TarvexSdk::TvxErrors::TvxCategory;

TEST(TvxCategory, Messages) {
  const auto& category = TvxCategory::Instance();
  EXPECT_STREQ(category.name(), "tvx_errors");
  struct Case {
    int code;
    std::string message;
  } cases[] = {
      {0, "Success, code: 0"},
      {40035, "This operation was blocked because Tvx is updating. Try again later, code: 40035"},
      {0x2110001, "Service not available, code: 34668545"},
      {12345, "Unknown tarvex error occurred, code: 12345"},
      {-7, "Unknown tarvex error occurred, code: -7"},
  };
  // Known codes get their own text, and every other code, negative ones too, gets the generic one.
  // Each message ends with ", code: " and the decimal code, so 0x2110001 appears as 34668545.
  for (const auto& c : cases) EXPECT_EQ(category.message(c.code), c.message);
  // Codes compare equal only with the same category object, which Instance returns each time; the
  // same number in the Win32 category is a different code.
  EXPECT_EQ(std::error_code(40040, category), std::error_code(40040, TvxCategory::Instance()));
  EXPECT_NE(std::error_code(40040, category), std::error_code(40040, Platform::Win32Category()));
}

TEST(TvxCategory, ThrowingHelpers) {
  try {
    Velqa::ThrowTvxError("Update running", 40035);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::error_code(40035, TvxCategory::Instance()));
    EXPECT_STREQ(e.what(),
                 "Update running | Error code = 40035: This operation was blocked because Tvx is updating. Try again "
                 "later, code: 40035");
  }
  try {
    Velqa::ThrowSystemErrorWithCode("Open", Platform::Win32Category(), -1);
  } catch (const std::system_error& e) {
    // The code -1 is printed as the unsigned 32-bit 4294967295; only the prefix is compared.
    EXPECT_EQ(std::string(e.what()).substr(0, 32), "Open | Error code = 4294967295: ");
  }
}

TEST(LastErrorException, CarriesTheErrorNumber) {
  SetLastError(ERROR_ACCESS_DENIED);
  try {
    Velqa::ThrowLastErrorException("OpenProcess failed");
  } catch (const Velqa::last_error_exception& e) {
    EXPECT_STREQ(e.what(), "OpenProcess failed. Error=5");
    EXPECT_EQ(e.error(), 5u);
    // A copy keeps both the number and the text.
    const auto copy = e;
    EXPECT_EQ(copy.error(), 5u);
    EXPECT_STREQ(copy.what(), e.what());
  }
  try {
    Velqa::ThrowLastErrorException(ERROR_TIMEOUT, std::string("Read"));
  } catch (const Velqa::last_error_exception& e) {
    EXPECT_STREQ(e.what(), "Read. Error=1460");
  }
}
