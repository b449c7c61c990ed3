/*
 * Checks FormatWideText against the Windows wide printf rules the library's messages rely on. In
 * these rules, %s is wide, %S is narrow UTF-8, and the h/hh/l/ll/z/I/I64 size prefixes narrow or
 * widen the argument. The first test compares each formatted string with its expected text. The
 * second shows that unknown conversions, %n and a trailing '%' throw std::invalid_argument instead
 * of formatting anything.
 */
#include "telemetry_sdk/core/wide_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/core/text.h"

namespace Velqa::Telemetry {
namespace {

// Every conversion the library's messages use, read as Windows' wide printf reads them.
TEST(WideFormat, ConversionsFollowTheWindowsRules) {
  const std::uint32_t dword = 4294967295u;
  const struct {
    std::wstring text;
    std::wstring expected;
  } cases[] = {
      {FormatWideText(L"[%s]", L"wide \u00e9\u4e2d"), L"[wide \u00e9\u4e2d]"},
      {FormatWideText(L"[%S]", "narrow \xc3\xa9\xe4\xb8\xad"), L"[narrow \u00e9\u4e2d]"},
      {FormatWideText(L"[%hs|%ls]", "n", L"w"), L"[n|w]"},
      {FormatWideText(L"%lu %ld", dword, static_cast<std::int32_t>(-5)), L"4294967295 -5"},
      {FormatWideText(L"%lu|%lu", static_cast<std::uint32_t>(7), static_cast<std::uint32_t>(8)), L"7|8"},
      {FormatWideText(L"%zu", static_cast<std::size_t>(18446744073709551615ull)), L"18446744073709551615"},
      {FormatWideText(L"%llu %lld", 18446744073709551615ull, -9223372036854775807ll - 1),
       L"18446744073709551615 -9223372036854775808"},
      {FormatWideText(L"%#010x", 0x1234u), L"0x00001234"},
      {FormatWideText(L"%#010x", 0xC000000Du), L"0xc000000d"},
      {FormatWideText(L"%hu", 70000), L"4464"},
      {FormatWideText(L"%hhX", 0x1FF), L"FF"},
      {FormatWideText(L"%04X", 0xABu), L"00AB"},
      {FormatWideText(L"%.02f", 1.005), L"1.00"},
      {FormatWideText(L"%.02fs", 12.3456), L"12.35s"},
      {FormatWideText(L"%d%%", -3), L"-3%"},
      {FormatWideText(L"%02hu:%03hu", 5, 7), L"05:007"},
      {FormatWideText(L"[%5s|%-5S|%.2s]", L"ab", "cd", L"xyz"), L"[   ab|cd   |xy]"},
      {FormatWideText(L"%s %S", static_cast<const wchar_t*>(nullptr), static_cast<const char*>(nullptr)),
       L"(null) (null)"},
      {FormatWideText(L"%c%C", L'\u00e9', 'x'), L"\u00e9x"},
      {FormatWideText(L"%I64u %Iu", 5ull, static_cast<std::size_t>(6)), L"5 6"},
      {FormatWideText(L"%*d|%-*d|", 4, 1, 3, 2), L"   1|2  |"},
      {FormatWideText(L"%08lX", 0xBEEFu), L"0000BEEF"},
      {FormatWideText(L"%p", reinterpret_cast<void*>(0x1234)), L"0000000000001234"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(WideFormat, UnknownConversionsThrow) {
  int count = 0;
  EXPECT_THROW(FormatWideText(L"%n", &count), std::invalid_argument);
  EXPECT_THROW(FormatWideText(L"%y"), std::invalid_argument);
  EXPECT_THROW(FormatWideText(L"trailing %"), std::invalid_argument);
  // The count stays 0, so %n threw before writing anything through the pointer.
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace Velqa::Telemetry
