// Text crossing between UTF-8 and wide forms: the input as UTF-8, and the same
// bytes read as wide characters (any 32-bit value). Strict conversions either
// fail or round-trip; buffer-size answers hold; nothing is written past a buffer.

#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "common/string_utils.h"
#include "fuzz/fuzz_target.h"
#include "platform/core/code_page.h"
#include "platform/core/text.h"

namespace {

// The strict pair either throws ConversionException or must round-trip; the expected text stops at
// the first NUL, so anything after an embedded NUL is expected to be dropped.
void NarrowToWide(const std::string& narrow) {
  // When there is no NUL, find gives npos and substr keeps the whole string; "ab\0c" gives "ab".
  const std::string upToNul = narrow.substr(0, narrow.find('\0'));
  try {
    const std::wstring wide = Velqa::Utf8ToWide(narrow);
    FUZZ_CHECK(Velqa::WideToUtf8(wide) == upToNul, "UTF-8 does not round-trip");
    FUZZ_CHECK(Platform::FromUtf8(upToNul) == wide, "the lenient and strict conversions differ on valid text");
  } catch (const Velqa::ConversionException&) {
  }
  try {
    Velqa::Utf8ToWideSimple(narrow);
  } catch (const std::system_error&) {
  }
  // The lenient conversions have no catch, so any bytes must pass through them without throwing.
  Platform::ToUtf8(Platform::FromUtf8(narrow));
  try {
    Velqa::StringToLowerCopy(narrow);
  } catch (const Velqa::ConversionException&) {  // not UTF-8
  }

  // With MB_ERR_INVALID_CHARS, invalid UTF-8 makes the size query fail, so needed is 0 and the
  // buffer checks are skipped for that flag.
  for (DWORD flags : {DWORD{0}, MB_ERR_INVALID_CHARS}) {
    const int length = static_cast<int>(narrow.size());
    const int needed = MultiByteToWideChar(CP_UTF8, flags, narrow.data(), length, nullptr, 0);
    // Empty input also lands here, since a zero source length is refused rather than sized.
    if (needed <= 0) continue;
    std::vector<wchar_t> exact(static_cast<size_t>(needed));
    FUZZ_CHECK(MultiByteToWideChar(CP_UTF8, flags, narrow.data(), length, exact.data(), needed) == needed,
               "MultiByteToWideChar wrote another count than it asked for");
    // needed 1 would leave a short buffer of 0, which the API reads as a size query, not as a
    // buffer too small.
    if (needed == 1) continue;  // a buffer of 0 asks for the size
    std::vector<wchar_t> tooSmall(static_cast<size_t>(needed - 1));
    FUZZ_CHECK(MultiByteToWideChar(CP_UTF8, flags, narrow.data(), length, tooSmall.data(), needed - 1) == 0 &&
                   GetLastError() == ERROR_INSUFFICIENT_BUFFER,
               "MultiByteToWideChar did not refuse a buffer one short");
    // The same text NUL-terminated, read with -1.
    const std::string terminated = upToNul;
    // The result is unchecked: with -1 the count includes the terminator, so it need not equal
    // needed.
    MultiByteToWideChar(CP_UTF8, flags, terminated.c_str(), -1, nullptr, 0);
  }
}

void WideToNarrow(const std::wstring& wide) {
  try {
    const std::string narrow = Velqa::WideToUtf8(wide);
    FUZZ_CHECK(Velqa::Utf8ToWide(narrow) == wide.substr(0, wide.find(L'\0')), "wide text does not round-trip");
  } catch (const Velqa::ConversionException&) {
  }
  try {
    Velqa::WideToUtf8Simple(wide);
  } catch (const std::system_error&) {
  }
  // As in NarrowToWide, these calls have no catch and must accept any wide text, unpaired
  // surrogates included.
  Platform::FromUtf8(Platform::ToUtf8(wide));
  Velqa::WStringToLowerCopy(wide);
  Platform::ToLowerNoCase(wide);

  for (DWORD flags : {DWORD{0}, WC_ERR_INVALID_CHARS}) {
    const int length = static_cast<int>(wide.size());
    const int needed = WideCharToMultiByte(CP_UTF8, flags, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) continue;
    std::vector<char> exact(static_cast<size_t>(needed));
    FUZZ_CHECK(WideCharToMultiByte(CP_UTF8, flags, wide.data(), length, exact.data(), needed, nullptr, nullptr) ==
                   needed,
               "WideCharToMultiByte wrote another count than it asked for");
    if (needed == 1) continue;  // a buffer of 0 asks for the size
    std::vector<char> tooSmall(static_cast<size_t>(needed - 1));
    FUZZ_CHECK(WideCharToMultiByte(CP_UTF8, flags, wide.data(), length, tooSmall.data(), needed - 1, nullptr,
                                   nullptr) == 0 &&
                   GetLastError() == ERROR_INSUFFICIENT_BUFFER,
               "WideCharToMultiByte did not refuse a buffer one short");
  }
}

}  // namespace

// The same bytes arrive three ways: as UTF-8, as raw wchar_t units, and as the UTF-8 text widened
// by Fuzz::Wide.
TARVEX_FUZZ_TARGET(text_conversion) {
  NarrowToWide(std::string(Fuzz::Text(data, size)));
  // Trailing bytes that do not fill a whole unit are dropped: with a 2-byte wchar_t, 9 bytes give
  // 4 units.
  std::wstring wide(size / sizeof(wchar_t), L'\0');
  std::memcpy(wide.data(), data, wide.size() * sizeof(wchar_t));
  WideToNarrow(wide);
  WideToNarrow(Fuzz::Wide(Fuzz::Text(data, size)));
  return 0;
}
