/*
 * Tests how ProductInformationService formats scanner versions and dates and answers its methods.
 * Versions join four parts with dots, but {0,0,7,1} and an empty version format as empty. Dates
 * become UTC text with overflowing fields carried, a zero year and month yield empty, and years
 * before 1970 throw DateTimeMalformedError. The service gets its LocalScanner from the factory
 * passed to its constructor, or has none when that is null.
 */
#include "service/product_information_service.h"

#include <gtest/gtest.h>

#include <system_error>

#include "common/date_time.h"
#include "common/testing/log_capture.h"

namespace Velqa::Tarvex {
namespace {

using Logging::Testing::LogCapture;

TEST(ScannerValues, VersionsAndDatesAreWrittenAsTheEngineReportsThem) {
  const std::pair<ScannerVersion, const char*> versions[] = {
      {{{8, 3, 70, 12}}, "8.3.70.12"}, {{{0, 0, 7, 1}}, ""}, {{{0, 5, 0, 0}}, "0.5.0.0"}, {{}, ""}};
  for (const auto& [version, text] : versions) EXPECT_EQ(FormatScannerVersion(version), text);

  // Second 60 on 31 December carries into the next year, and day 32 of January into 1 February.
  const std::pair<ScannerDate, const char*> dates[] = {
      {{2024, 5, 3, 10, 20, 30}, "2024-05-03T10:20:30Z"},
      {{2023, 12, 31, 23, 59, 60}, "2024-01-01T00:00:00Z"},
      {{2024, 1, 32, 0, 0, 0}, "2024-02-01T00:00:00Z"},
      {{0, 0, 5, 0, 0, 0}, ""},
  };
  for (const auto& [date, text] : dates) EXPECT_EQ(FormatScannerDate(date), text) << text;
  EXPECT_THROW(FormatScannerDate({1969, 12, 31, 23, 59, 59}), DateTimeMalformedError);
}

class ProductInformationTest : public ::testing::Test {
 protected:
  // Only the method name varies; the other arguments are fixed at Json null, 1 and false.
  static Json::Value Call(ProductInformationService& service, const std::string& method) {
    return service.HandleMessage(method, Json::Value(), 1, false);
  }
};

TEST_F(ProductInformationTest, EngineValuesComeFromTheLocalScanner) {
  // The factory is called with flags 0 and builds a scanner from fixed providers, leaving the
  // engine release date provider unset.
  ProductInformationService service([](std::uint64_t flags) {
    EXPECT_EQ(flags, 0u);
    LocalScanner::Providers providers;
    providers.engineVersion = [] { return ScannerVersion{{8, 3, 70, 12}}; };
    providers.signatureVersion = [] { return ScannerVersion{{0, 0, 3, 1}}; };
    providers.signatureDate = [] { return ScannerDate{1969, 6, 1, 0, 0, 0}; };
    return std::make_shared<LocalScanner>(providers, nullptr);
  });
  EXPECT_EQ(Call(service, "GetEngineVersion")["result"].asString(), "8.3.70.12");
  // Signature version {0,0,3,1} formats as empty, like {0,0,7,1} above.
  EXPECT_EQ(Call(service, "GetVdfVersion")["result"].asString(), "");
  EXPECT_EQ(Call(service, "GetEngineReleaseDate")["result"].asString(), "") << "no provider reads as zeros";
  try {
    Call(service, "GetVdfReleaseDate");
    ADD_FAILURE() << "a date before 1970 fails the request";
  } catch (const DateTimeMalformedError& e) {
    EXPECT_STREQ(e.what(), "FromDateValues failed, invalid tm: 1969-06-01T00:00:00Z");
  }
}

TEST_F(ProductInformationTest, WithoutAnEngineTheEngineValuesAreEmptyAndUnknownMethodsFail) {
  LogCapture log;
  // A null factory means no local scanner: the Vdf release date reads empty and the missing
  // scanner is logged once.
  ProductInformationService service(nullptr);
  EXPECT_EQ(service.GetName(), "productinformation");
  EXPECT_EQ(Call(service, "GetVdfReleaseDate")["result"].asString(), "");
  EXPECT_EQ(log.Count("Could not get Vdf release date. No local scanner instance!"), 1u);
  // The TVX and firewall versions answer even without a scanner.
  EXPECT_EQ(Call(service, "GetTvxVersion")["result"].asString(), "1.0.0.0");
  // The firewall stand-in lies beside the tests, built with the project's version.
  EXPECT_EQ(Call(service, "GetFirewallVersion")["result"].asString(), "1.0.0.0");
  // Method names must match exactly: a case change, a suffix or an empty name each throw a
  // system_error with code 127 whose text starts with the name in parentheses.
  for (const char* method : {"GetVdfversion", "getTvxVersion", "GetTvxVersion2", ""}) {
    try {
      Call(service, method);
      ADD_FAILURE() << method;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), 127);
      EXPECT_EQ(std::string(e.what()).rfind("Method not found (" + std::string(method) + ").", 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace Velqa::Tarvex
