/*
 * Reads and writes single REG_SZ values on a key the caller has already opened, converting between
 * UTF-8 and UTF-16, and turns any failing registry status into a std::system_error carrying that
 * status.
 */
#include "common/registry_value.h"

#include <system_error>

#include "common/checked_math.h"
#include "common/string_utils.h"

namespace Velqa {
namespace {

[[noreturn]] void Throw(LSTATUS status, const char* text) {
  throw std::system_error(static_cast<int>(status), Platform::Win32Category(), text);
}

}  // namespace

std::string ReadRegistryValue(HKEY key, const std::string& name) {
  const std::wstring wideName = Utf8ToWide(name);
  std::wstring buffer(64, L'\0');
  // RegGetValueW counts the buffer in bytes, so the 64-character buffer is offered as 128.
  DWORD size = CheckedMultiply<DWORD>(static_cast<DWORD>(buffer.size()), 2);
  LSTATUS status = RegGetValueW(key, nullptr, wideName.c_str(), RRF_RT_REG_SZ, nullptr, buffer.data(), &size);
  // When the value is longer, RegGetValueW reports the needed byte count in size and the read is
  // retried with a larger buffer. A value that grows between the two calls makes the second read
  // fail and throw.
  if (status == ERROR_MORE_DATA) {
    buffer.assign(CheckedMultiply<DWORD>(CheckedAdd<DWORD>(size, 1), 2), L'\0');
    status = RegGetValueW(key, nullptr, wideName.c_str(), RRF_RT_REG_SZ, nullptr, buffer.data(), &size);
  }
  if (status != ERROR_SUCCESS) Throw(status, "Failed to read registry value");
  // The result ends at the first null character, so any text after an embedded null is dropped.
  return WideToUtf8(buffer.c_str());
}

void WriteRegistryValue(HKEY key, const std::string& name, const std::string& value) {
  const std::wstring wideName = Utf8ToWide(name);
  const std::wstring wideValue = Utf8ToWide(value);
  // Sizes count UTF-16 units, the terminator included.
  DWORD units = 0;
  for (wchar_t c : wideValue) units = CheckedAdd<DWORD>(units, c > 0xFFFF ? 2 : 1);
  // The byte count includes the terminating null that REG_SZ data carries; for "abc" it is (3 + 1)
  // * 2 = 8.
  const DWORD size = CheckedMultiply<DWORD>(CheckedAdd<DWORD>(units, 1), 2);
  const LSTATUS status = RegSetValueExW(key, wideName.c_str(), 0, REG_SZ,
                                        reinterpret_cast<const BYTE*>(wideValue.c_str()), size);
  if (status != ERROR_SUCCESS) Throw(status, "Failed to write registry value");
}

}  // namespace Velqa
