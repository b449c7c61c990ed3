// WritePrivateProfileStringW: what a write makes of the file's existing content.
#include "platform/files/profile_string.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/core/last_error.h"
#include "platform/testing/services.h"
#include "platform/testing/temp_root.h"

namespace {

using Platform::ProfileFile::SetValue;

TEST(ProfileStringTest, SetValueKeepsEverythingElseInPlace) {
  struct Case {
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
  } cases[] = {
      {"", "Products", "Name", "X", "[Products]\r\nName=X\r\n"},
      // A key that exists is replaced where it stands, whatever its case.
      {"[Products]\r\nName=Old\r\nVersion=1\r\n", "Products", "name", "New", "[Products]\r\nname=New\r\nVersion=1\r\n"},
      // A new key goes after the section's last key, before the blank line and the next section.
      {"[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n", "a", "z", "3", "[A]\r\nx=1\r\nz=3\r\n\r\n[B]\r\ny=2\r\n"},
      // The same key in another section is not this one.
      {"[A]\r\nk=1\r\n[B]\r\nk=2\r\n", "B", "k", "9", "[A]\r\nk=1\r\n[B]\r\nk=9\r\n"},
      // LF-only lines, blanks around names and a missing final line end.
      {"[ A ]\n k = 1\n; note", "A", "k", "2", "[ A ]\r\nk=2\r\n; note\r\n"},
      {"[A]\r\nk=1\r\n", "C", "k", "v", "[A]\r\nk=1\r\n[C]\r\nk=v\r\n"},
      // A value holding "=" stays whole; only the first "=" separates.
      {"[A]\r\nk=a=b\r\n", "A", "k", "c=d", "[A]\r\nk=c=d\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(SetValue(c.before, c.section, c.key, c.value), c.after) << c.before;
}

TEST(ProfileStringTest, WritesCreateTheFileAndKeepKeyOrder) {
  Platform::Testing::TempSystemRoot root;
  const wchar_t* path = L"C:\\settings.ini";
  for (const auto& [key, value] : {std::pair{L"First", L"1"}, {L"Second", L"2"}, {L"First", L"one"}})
    ASSERT_TRUE(WritePrivateProfileStringW(L"Main", key, value, path)) << GetLastError();
  EXPECT_EQ(Platform::Testing::ReadText(root.DriveC() / "settings.ini"), "[Main]\r\nFirst=one\r\nSecond=2\r\n");

  EXPECT_FALSE(WritePrivateProfileStringW(L"Main", L"k", L"v", L"C:\\missing\\folder\\x.ini"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(WritePrivateProfileStringW(L"Main", nullptr, nullptr, path));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
