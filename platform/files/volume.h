#pragma once
// Drives, devices and volumes of the emulated machine, from the file
// "os/drives.json" under the system root:
//   {"Drives": [{"Letter": "C", "Type": 3, "Device": "\\Device\\HarddiskVolume3",
//                "Volume": "{3b5a0c1e-7d24-4f6a-9c41-0c0000000003}", "Serial": 3735928559}]}
// "Type" is a DRIVE_* value. Without the file the machine has C: as a fixed disk.
// "Serial" is the volume's serial number; a drive without one gets a random one
// the first time it is asked for, written back so that it stays for the machine.
// Optional: "Label", "FileSystem" (default "NTFS", "SMB" for network drives),
// "Flags" (added to the file system's flags: 0x80000 for read-only media),
// "CreationTime" (a FILETIME number) and "Storage" {"BusType", "Vendor",
// "Product", "Revision", "Serial"}, what the device's storage descriptor tells.
// Two drives with one "Volume" are two mount points of that volume.

#include <optional>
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
// mountPoint "C:\" or a volume's interface name followed by "\":
// "\\?\Volume{GUID}\" (50 characters with the null).
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mountPoint, LPWSTR volumeName, DWORD length);
// The drive roots of a volume, each null-terminated, then one more null.
// ERROR_MORE_DATA with returnLength set when they do not fit.
BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWSTR names, DWORD length, PDWORD returnLength);
// rootPath "C:\" (or "C:"); null means the current drive.
UINT GetDriveTypeW(LPCWSTR rootPath);

inline constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x00000001;
inline constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x00000002;
inline constexpr DWORD FILE_UNICODE_ON_DISK = 0x00000004;
inline constexpr DWORD FILE_PERSISTENT_ACLS = 0x00000008;
inline constexpr DWORD FILE_READ_ONLY_VOLUME = 0x00080000;
// rootPath "C:\" (a trailing backslash is required; null means C:). Local disks
// are "NTFS" and keep access lists; network drives are "SMB" without them; the
// drive table may name another file system, a label and more flags.
// Unknown drives give ERROR_PATH_NOT_FOUND, other roots ERROR_INVALID_NAME.
BOOL GetVolumeInformationW(LPCWSTR rootPath, LPWSTR volumeName, DWORD volumeNameSize, LPDWORD serialNumber,
                           LPDWORD maximumComponentLength, LPDWORD fileSystemFlags, LPWSTR fileSystemName,
                           DWORD fileSystemNameSize);

namespace Platform {

struct Drive {
  wchar_t letter = L'C';  // upper case
  UINT type = DRIVE_FIXED;
  std::wstring device;    // "\Device\HarddiskVolume3"
  std::wstring volume;    // "{GUID}"
  DWORD serial = 0;       // 0: not made yet
  std::wstring label{};
  std::wstring fileSystem{};  // empty: the default for the drive type
  DWORD flags = 0;          // added to the file system's flags
  ULONGLONG creationTime = 0;
  struct Storage {
    DWORD busType = 0;  // a STORAGE_BUS_TYPE
    std::string vendor;
    std::string product;
    std::string revision;
    std::string serial;
  };
  std::optional<Storage> storage{};
};

// "\\?\STORAGE#Volume#{GUID}#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}": how the
// volume device-interface class names a drive's volume.
std::wstring VolumeInterfaceName(const Drive& drive);

// False with ERROR_INVALID_DATA when the file is malformed.
bool ReadDriveTable(std::vector<Drive>& drives);
// For tests and operators: replaces the machine's drives.
void WriteDriveTable(const std::vector<Drive>& drives);

}  // namespace Platform

// The bytes free on the volume of `directory` (a drive path): the drive's
// "FreeBytes" in the drive table when it has one, else what the host's file
// system under the mapped folder reports. Any output may be null.
BOOL GetDiskFreeSpaceExW(LPCWSTR directory, ULARGE_INTEGER* freeBytesAvailableToCaller, ULARGE_INTEGER* totalBytes,
                         ULARGE_INTEGER* totalFreeBytes);
