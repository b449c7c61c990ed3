#pragma once
// Drive letters and DOS device names, over the Windows queries passed in as
// function objects (GetLogicalDrives, QueryDosDeviceW) so tests can stand in.

#include <functional>
#include <string>
#include <vector>

#include "platform/core/win_types.h"

namespace Velqa {

using DriveMaskQuery = std::function<DWORD()>;
using DosDeviceQuery = std::function<DWORD(LPCWSTR deviceName, LPWSTR targetPath, DWORD max)>;

// The letters of the set bits, "A" for bit 0 upwards. An empty query throws
// std::bad_function_call.
std::vector<wchar_t> GetDriveLetters(const DriveMaskQuery& query);

// The first target of a DOS device name such as "C:"; empty when the query
// fails. An empty query throws std::bad_function_call.
std::wstring QueryDosDeviceName(const std::wstring& driveName, const DosDeviceQuery& query);

}  // namespace Velqa
