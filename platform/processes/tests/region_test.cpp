#include "platform/processes/region.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"

namespace {

std::string Language() {
  char buffer[9] = {};
  const int length = GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SISO639LANGNAME, buffer, sizeof buffer);
  return length > 0 ? std::string(buffer, static_cast<std::size_t>(length - 1)) : "<" + std::to_string(GetLastError()) + ">";
}

TEST(Region, TheLanguageComesFromTheMachineAndDefaultsToEnglish) {
  Platform::Testing::TempSystemRoot root;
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
  EXPECT_EQ(GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SISO639LANGNAME, nullptr, 0), 3);
  char small[2];
  EXPECT_EQ(GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SISO639LANGNAME, small, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, 0x5A, small, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
}

}  // namespace
