#pragma once
// Drives, devices and volumes of the emulated machine, from the file
// "os/drives.json" under the system root:
//   {"Drives": [{"Letter": "C", "Type": 3, "Device": "\\Device\\HarddiskVolume3",
//                "Volume": "{3b5a0c1e-7d24-4f6a-9c41-0c0000000003}"}]}
// "Type" is a DRIVE_* value. Without the file the machine has C: as a fixed disk.

#include <string>
#include <vector>

#include "platform/core/win_types.h"

inline constexpr UINT DRIVE_UNKNOWN = 0;
inline constexpr UINT DRIVE_NO_ROOT_DIR = 1;
inline constexpr UINT DRIVE_REMOVABLE = 2;
inline constexpr UINT DRIVE_FIXED = 3;
inline constexpr UINT DRIVE_REMOTE = 4;
inline constexpr UINT DRIVE_CDROM = 5;
inline constexpr UINT DRIVE_RAMDISK = 6;

// Bit 0 is A:. 0 with the last error set when the drive table is malformed.
DWORD GetLogicalDrives();
// deviceName "C:": the device's target followed by two nulls; the result counts
// both. ERROR_INSUFFICIENT_BUFFER when it does not fit, ERROR_FILE_NOT_FOUND
// for an unknown name.
DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD max);
// mountPoint "C:\": "\\?\Volume{GUID}\" (50 characters with the null).
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mountPoint, LPWSTR volumeName, DWORD length);
// The drive roots of a volume, each null-terminated, then one more null.
// ERROR_MORE_DATA with returnLength set when they do not fit.
BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWSTR names, DWORD length, PDWORD returnLength);
// rootPath "C:\" (or "C:"); null means the current drive.
UINT GetDriveTypeW(LPCWSTR rootPath);

namespace Platform {

struct Drive {
  wchar_t letter = L'C';  // upper case
  UINT type = DRIVE_FIXED;
  std::wstring device;    // "\Device\HarddiskVolume3"
  std::wstring volume;    // "{GUID}"
};

// False with ERROR_INVALID_DATA when the file is malformed.
bool ReadDriveTable(std::vector<Drive>& drives);
// For tests and operators: replaces the machine's drives.
void WriteDriveTable(const std::vector<Drive>& drives);

}  // namespace Platform
