#include "common/dos_device.h"

#include "platform/core/last_error.h"

namespace Velqa {
namespace {
// No device name is longer than a UNICODE_STRING can hold; stop doubling there.
constexpr DWORD kMaxDeviceBuffer = 65536;
}  // namespace

std::vector<wchar_t> GetDriveLetters(const DriveMaskQuery& query) {
  std::vector<wchar_t> letters;
  letters.reserve(32);
  const DWORD mask = query();
  for (unsigned bit = 0; bit < 32; ++bit)
    if (mask & (1u << bit)) letters.push_back(static_cast<wchar_t>(L'A' + bit));
  return letters;
}

std::wstring QueryDosDeviceName(const std::wstring& driveName, const DosDeviceQuery& query) {
  if (!query) throw std::bad_function_call();
  for (DWORD size = MAX_PATH; size <= kMaxDeviceBuffer; size *= 2) {
    std::wstring buffer(size, L'\0');
    const DWORD n = query(driveName.c_str(), buffer.data(), size);
    if (n != 0) {
      // The answer ends with two nulls; keep the first name only.
      if (n < 2 || n > size) return {};
      buffer.resize(n - 2);
      return buffer.substr(0, buffer.find(L'\0'));
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {};
  }
  return {};
}

}  // namespace Velqa
