/*
 * Checks the UTF-8 registry helpers Velqa::WriteRegistryValue and Velqa::ReadRegistryValue against
 * the raw Win32 registry calls. Before each test the fixture creates or opens one key under
 * HKEY_LOCAL_MACHINE, and it closes that key afterwards. Each test writes through one side and
 * reads back through the other. Together they cover stored type and byte size, expansion of
 * REG_EXPAND_SZ, and the error code a failure carries.
 */
#include "common/registry_value.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "platform/core/environment.h"
#include "platform/testing/temp_root.h"

namespace {

class RegistryValue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tarvex", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override { RegCloseKey(key); }

  // The registry's own code of a failed call.
  template <typename Call>
  static int CodeOf(Call call, const char* expectedText) {
    try {
      call();
    } catch (const std::system_error& e) {
      // rfind with position 0 can only match at index 0, so this checks that the message begins
      // with expectedText.
      EXPECT_EQ(std::string(e.what()).rfind(expectedText, 0), 0u) << e.what();
      return e.code().value();
    }
    ADD_FAILURE() << "no exception";
    // 0 is ERROR_SUCCESS, so the caller's comparison with a real registry error code fails as
    // well.
    return 0;
  }

  // As a member it is built before SetUp creates the key and destroyed only after TearDown has
  // closed it.
  Platform::Testing::TempSystemRoot root;
  HKEY key = nullptr;
};

TEST_F(RegistryValue, TextsRoundTripWhateverTheirLength) {
  // The texts are empty, short, 100 bytes long, and a mix of multi-byte UTF-8 and plain
  // characters. The same value name is overwritten on each round.
  for (const std::string& text : {std::string(), std::string("short"), std::string(100, 'x'),
                                  std::string("caf\xC3\xA9 \xF0\x9F\x98\x80 ") + std::string(200, 'y')}) {
    Velqa::WriteRegistryValue(key, "Value", text);
    EXPECT_EQ(Velqa::ReadRegistryValue(key, "Value"), text);
  }
}

// Sizes count UTF-16 bytes with the terminator: an empty text is 2 bytes, and a
// character outside the basic plane takes 4.
TEST_F(RegistryValue, WrittenSizesAreUtf16Sizes) {
  const struct {
    const char* text;
    DWORD bytes;
  } cases[] = {{"", 2}, {"ab", 6}, {"\xF0\x9F\x98\x80", 6}};
  // Worked sizes: "ab" is two UTF-16 units plus the terminator, 3 × 2 = 6 bytes. The four-byte
  // UTF-8 sequence becomes a surrogate pair, which is again 3 units and 6 bytes.
  for (const auto& c : cases) {
    Velqa::WriteRegistryValue(key, "Sized", c.text);
    DWORD type = 0, size = 0;
    // A null data pointer asks only for the stored type and size.
    ASSERT_EQ(RegQueryValueExW(key, L"Sized", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, c.bytes) << c.text;
  }
}

TEST_F(RegistryValue, FailuresCarryTheRegistryCode) {
  const DWORD number = 5;
  // A REG_DWORD value: reading it as text must fail with ERROR_UNSUPPORTED_TYPE rather than return
  // its bytes.
  ASSERT_EQ(RegSetValueExW(key, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4), ERROR_SUCCESS);
  EXPECT_EQ(CodeOf([&] { Velqa::ReadRegistryValue(key, "Missing"); }, "Failed to read registry value"),
            static_cast<int>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(CodeOf([&] { Velqa::ReadRegistryValue(key, "Number"); }, "Failed to read registry value"),
            static_cast<int>(ERROR_UNSUPPORTED_TYPE));

  HKEY readOnly = nullptr;
  // This handle is opened with KEY_READ only, so the helper's write is refused with
  // ERROR_ACCESS_DENIED.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tarvex", 0, KEY_READ, &readOnly), ERROR_SUCCESS);
  EXPECT_EQ(CodeOf([&] { Velqa::WriteRegistryValue(readOnly, "Value", "x"); }, "Failed to write registry value"),
            static_cast<int>(ERROR_ACCESS_DENIED));
  RegCloseKey(readOnly);
}

// An expandable text is read expanded, as the registry hands it out for REG_SZ.
TEST_F(RegistryValue, ExpandableTextsAreReadExpanded) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"TARVEX_TEST_FOLDER", L"C:\\Data"));
  const std::wstring text = L"%TARVEX_TEST_FOLDER%\\x";
  ASSERT_EQ(RegSetValueExW(key, L"Expand", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * 2)),
            ERROR_SUCCESS);
  // The variable set above replaces %TARVEX_TEST_FOLDER% in the value read back.
  EXPECT_EQ(Velqa::ReadRegistryValue(key, "Expand"), "C:\\Data\\x");
}

}  // namespace
