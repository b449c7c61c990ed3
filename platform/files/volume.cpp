/*
 * Answers the Windows drive and volume queries from a JSON drive table kept in the machine's os
 * folder. ReadDriveTable parses and validates the whole table, giving a single fixed drive C when
 * the file is missing, and WriteDriveTable writes it back. Every query reads the table afresh and
 * finds drives through FindDrive. Serial numbers are drawn lazily by ReadDriveTableWithSerials
 * under a file lock and stored in the table, so all processes see the same values.
 * GetDiskFreeSpaceExW measures the host file system but lets a table entry set its free bytes.
 */
#include "platform/files/volume.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <fstream>

#include "platform/core/last_error.h"
#include "platform/core/machine_file.h"
#include "platform/core/random.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"

namespace Platform {
namespace {

std::filesystem::path TableFile() { return MachineFolder("os") / "drives.json"; }

// ASCII letters only.
bool IsLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

wchar_t Upper(wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); }

// For the volume "{bbbb}" this gives \\?\Volume{bbbb}\, the form in which volume names are
// compared.
std::wstring VolumePath(const Drive& drive) { return L"\\\\?\\Volume" + drive.volume + L"\\"; }

// The drive that "C:" or "C:\" names, or null with the last error set.
const Drive* FindDrive(const std::vector<Drive>& drives, std::wstring_view text, bool needSlash, bool allowSlash) {
  // Accepts exactly "X:" or "X:\". needSlash requires the backslash and allowSlash permits it, so
  // (false, false) takes only "C:", (true, true) only "C:\", and (false, true) both.
  const bool withSlash = text.size() == 3 && text[2] == L'\\';
  if ((text.size() != 2 && !withSlash) || !IsLetter(text[0]) || text[1] != L':' || (needSlash && !withSlash) ||
      (withSlash && !allowSlash)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  for (const auto& drive : drives)
    if (drive.letter == Upper(text[0])) return &drive;
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

// The drives with every serial number made: missing ones are drawn once, under a
// lock so that two processes agree, and written back.
bool ReadDriveTableWithSerials(std::vector<Drive>& drives) {
  if (!ReadDriveTable(drives)) return false;
  // A serial of 0 means it has not been drawn yet.
  auto complete = [&] {
    for (const auto& drive : drives)
      if (!drive.serial) return false;
    return true;
  };
  // Nothing is missing, so no lock is taken.
  if (complete()) return true;
  const std::filesystem::path lockPath = MachineFolder("os") / "drives.lock";
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // The exclusive flock works across processes, and closing the descriptor below releases it.
  if (fd < 0) return FailWithErrno(errno);
  ::flock(fd, LOCK_EX);
  // Read again under the lock, since another process may have drawn and written the serials after
  // the first read; both then keep the same values.
  bool ok = ReadDriveTable(drives);
  if (ok && !complete()) {
    // Each missing serial is drawn until it is nonzero, since 0 would read as missing again.
    for (auto& drive : drives) {
      while (ok && !drive.serial) ok = KernelRandom(&drive.serial, sizeof(drive.serial));
    }
    if (ok) WriteDriveTable(drives);
  }
  ::close(fd);
  // Any failure under the lock is reported as ERROR_GEN_FAILURE.
  if (!ok) SetLastError(ERROR_GEN_FAILURE);
  return ok;
}

// The optional members; false when one has the wrong type.
bool ReadDriveDetails(const Json::Value& value, Drive& drive) {
  // An absent member leaves out unchanged and counts as valid; a present member must be a string.
  auto text = [&](const Json::Value& object, const char* name, std::string& out) {
    if (!object.isMember(name)) return true;
    if (!object[name].isString()) return false;
    out = object[name].asString();
    return true;
  };
  std::string label, fileSystem;
  if (!text(value, "Label", label) || !text(value, "FileSystem", fileSystem)) return false;
  drive.label = FromUtf8(label);
  drive.fileSystem = FromUtf8(fileSystem);
  // Absent numbers default to 0, which WriteDriveTable also leaves out.
  if (value.isMember("Flags") && !value["Flags"].isUInt()) return false;
  if (value.isMember("CreationTime") && !value["CreationTime"].isUInt64()) return false;
  drive.flags = value.get("Flags", 0u).asUInt();
  drive.creationTime = value.get("CreationTime", Json::UInt64(0)).asUInt64();
  // Storage is set only when the member is present; its strings stay in UTF-8 as read.
  if (!value.isMember("Storage")) return true;
  const Json::Value& storage = value["Storage"];
  if (!storage.isObject() || (storage.isMember("BusType") && !storage["BusType"].isUInt())) return false;
  Drive::Storage read;
  read.busType = storage.get("BusType", 0u).asUInt();
  if (!text(storage, "Vendor", read.vendor) || !text(storage, "Product", read.product) ||
      !text(storage, "Revision", read.revision) || !text(storage, "Serial", read.serial))
    return false;
  drive.storage = std::move(read);
  return true;
}

std::uint32_t CopyName(std::wstring_view text, LPWSTR buffer, DWORD size) {
  // A null buffer means the caller does not want this name.
  if (!buffer) return 0;
  // The buffer must hold the text and its terminator, so "NTFS" needs a size of at least 5. The
  // error is returned rather than set, so the caller can fail with it.
  if (size <= text.size()) return ERROR_BAD_LENGTH;
  std::wmemcpy(buffer, text.data(), text.size());
  buffer[text.size()] = L'\0';
  return 0;
}

}  // namespace

bool ReadDriveTable(std::vector<Drive>& drives) {
  Json::Value root;
  const MachineFileRead file = ReadMachineJson(TableFile(), root);
  // No table file gives a machine with only the fixed drive C.
  if (file == MachineFileRead::Missing) {
    drives = {{L'C', DRIVE_FIXED, L"\\Device\\HarddiskVolume3", L"{3b5a0c1e-7d24-4f6a-9c41-0c0000000003}"}};
    return true;
  }
  std::vector<Drive> read;
  bool ok = file == MachineFileRead::Read && root["Drives"].isArray();
  // Any bad entry stops the loop and rejects the whole table.
  for (Json::ArrayIndex i = 0; ok && i < root["Drives"].size(); ++i) {
    const Json::Value& value = root["Drives"][i];
    ok = value.isObject() && value["Letter"].isString() && value["Type"].isUInt() && value["Device"].isString() &&
         value["Volume"].isString();
    if (!ok) break;
    const std::wstring letter = FromUtf8(value["Letter"].asString());
    // The letter must be a single ASCII letter and the type at most DRIVE_RAMDISK, so "CD" or a
    // type of 9 fails here.
    ok = letter.size() == 1 && IsLetter(letter[0]) && value["Type"].asUInt() <= DRIVE_RAMDISK;
    if (!ok) break;
    Drive drive{Upper(letter[0]), value["Type"].asUInt(), FromUtf8(value["Device"].asString()),
                FromUtf8(value["Volume"].asString()), UIntMember(value, "Serial")};
    ok = ReadDriveDetails(value, drive);
    if (ok) read.push_back(std::move(drive));
  }
  // drives is replaced only on success, so a failed read leaves the caller's vector as it was.
  if (!ok) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  drives = std::move(read);
  return true;
}

void WriteDriveTable(const std::vector<Drive>& drives) {
  Json::Value root(Json::objectValue);
  Json::Value& list = root["Drives"] = Json::Value(Json::arrayValue);
  for (const auto& drive : drives) {
    Json::Value value(Json::objectValue);
    value["Letter"] = ToUtf8(std::wstring(1, drive.letter));
    value["Type"] = drive.type;
    value["Device"] = ToUtf8(drive.device);
    value["Volume"] = ToUtf8(drive.volume);
    // Zero and empty members are left out, matching the defaults ReadDriveTable gives when they
    // are absent; a serial of 0 stays missing so that it can be drawn later.
    if (drive.serial) value["Serial"] = drive.serial;
    if (!drive.label.empty()) value["Label"] = ToUtf8(drive.label);
    if (!drive.fileSystem.empty()) value["FileSystem"] = ToUtf8(drive.fileSystem);
    if (drive.flags) value["Flags"] = drive.flags;
    if (drive.creationTime) value["CreationTime"] = Json::UInt64(drive.creationTime);
    if (drive.storage) {
      Json::Value& storage = value["Storage"] = Json::Value(Json::objectValue);
      // Once present, storage is written in full, empty strings included.
      storage["BusType"] = drive.storage->busType;
      storage["Vendor"] = drive.storage->vendor;
      storage["Product"] = drive.storage->product;
      storage["Revision"] = drive.storage->revision;
      storage["Serial"] = drive.storage->serial;
    }
    list.append(value);
  }
  WriteMachineJson(TableFile(), root);
}

std::wstring VolumeInterfaceName(const Drive& drive) {
  // Places the volume's braced id between a fixed interface prefix and suffix.
  return L"\\\\?\\STORAGE#Volume#" + drive.volume + L"#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}";
}

}  // namespace Platform

using namespace Platform;

DWORD GetLogicalDrives() {
  std::vector<Drive> drives;
  if (!ReadDriveTable(drives)) return 0;
  DWORD mask = 0;
  // Bit 0 is A, so drive C sets bit 2, the value 4.
  for (const auto& drive : drives) mask |= 1u << (drive.letter - L'A');
  // An empty table gives 0 too, told apart from failure by ERROR_SUCCESS.
  SetLastError(ERROR_SUCCESS);
  return mask;
}

DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD max) {
  if (!deviceName) {
    SetLastError(ERROR_INVALID_PARAMETER);  // listing every name is not offered
    return 0;
  }
  std::vector<Drive> drives;
  if (!ReadDriveTable(drives)) return 0;
  const Drive* drive = FindDrive(drives, deviceName, false, false);
  if (!drive) {
    // Every lookup failure, a malformed name included, is reported as ERROR_FILE_NOT_FOUND.
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // The target is a list ending in two nulls, so a 23-character device needs 25.
  const DWORD needed = static_cast<DWORD>(drive->device.size() + 2);
  // A null target fails like a short one, and the needed size is not returned.
  if (!targetPath || max < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::wmemcpy(targetPath, drive->device.c_str(), drive->device.size());
  targetPath[needed - 2] = L'\0';
  targetPath[needed - 1] = L'\0';
  return needed;
}

BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mountPoint, LPWSTR volumeName, DWORD length) {
  if (!mountPoint || !volumeName) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<Drive> drives;
  if (!ReadDriveTable(drives)) return FALSE;
  const Drive* drive = nullptr;
  const std::wstring_view point(mountPoint);
  // The interface name plus a trailing backslash is accepted in any case; without a break, the
  // last matching drive is kept.
  for (const auto& candidate : drives) {
    const std::wstring interfaceName = VolumeInterfaceName(candidate) + L"\\";
    if (EqualsNoCase(point, interfaceName)) drive = &candidate;
  }
  // Otherwise only a drive root such as "C:\" is accepted.
  if (!drive) drive = FindDrive(drives, mountPoint, true, true);
  if (!drive) return FALSE;
  const std::wstring name = VolumePath(*drive);
  // length must exceed the name to leave room for its terminator: a 49-character name needs 50.
  if (length <= name.size()) return Fail(ERROR_FILENAME_EXCED_RANGE);
  std::wmemcpy(volumeName, name.c_str(), name.size() + 1);
  return TRUE;
}

BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWSTR names, DWORD length, PDWORD returnLength) {
  if (!volumeName) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<Drive> drives;
  if (!ReadDriveTable(drives)) return FALSE;
  std::wstring list;
  bool found = false;
  for (const auto& drive : drives) {
    if (!EqualsNoCase(VolumePath(drive), volumeName)) continue;
    found = true;
    // Each drive on the volume adds "X:\" and a null, in table order; the list then ends with a
    // second null.
    list += std::wstring(1, drive.letter) + L":\\";
    list += L'\0';
  }
  // 11 is the length of the \\?\Volume{ prefix: a well-formed but unknown id is a missing file,
  // anything else a bad name.
  if (!found) return Fail(EqualsNoCase(std::wstring_view(volumeName).substr(0, 11), L"\\\\?\\Volume{")
                              ? ERROR_FILE_NOT_FOUND
                              : ERROR_INVALID_NAME);
  list += L'\0';
  // The needed length is reported before the size check, so a call with too small a buffer still
  // learns it.
  if (returnLength) *returnLength = static_cast<DWORD>(list.size());
  if (!names || length < list.size()) return Fail(ERROR_MORE_DATA);
  std::wmemcpy(names, list.data(), list.size());
  return TRUE;
}

UINT GetDriveTypeW(LPCWSTR rootPath) {
  std::error_code ec;
  // A null root uses the first three characters of the current directory in Windows form, such as
  // C:\.
  const std::wstring root = rootPath ? std::wstring(rootPath) : ToWindowsPath(std::filesystem::current_path(ec)).substr(0, 3);
  std::vector<Drive> drives;
  // An unreadable table gives DRIVE_UNKNOWN; a missing drive, or a name that is not a drive root,
  // gives DRIVE_NO_ROOT_DIR.
  if (!ReadDriveTable(drives)) return DRIVE_UNKNOWN;
  const Drive* drive = FindDrive(drives, root, false, true);
  return drive ? drive->type : DRIVE_NO_ROOT_DIR;
}

BOOL GetVolumeInformationW(LPCWSTR rootPath, LPWSTR volumeName, DWORD volumeNameSize, LPDWORD serialNumber,
                           LPDWORD maximumComponentLength, LPDWORD fileSystemFlags, LPWSTR fileSystemName,
                           DWORD fileSystemNameSize) {
  std::vector<Drive> drives;
  // Serials are completed first, so the number returned is the stored one.
  if (!ReadDriveTableWithSerials(drives)) return FALSE;
  const Drive* drive = FindDrive(drives, rootPath ? rootPath : L"C:\\", true, true);
  // A missing drive becomes ERROR_PATH_NOT_FOUND, and any malformed root ERROR_INVALID_NAME.
  if (!drive) return Fail(GetLastError() == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
  const bool remote = drive->type == DRIVE_REMOTE;
  // Uses the table's file system name, else SMB for a network drive and NTFS otherwise.
  const std::wstring fileSystem = !drive->fileSystem.empty() ? drive->fileSystem : remote ? L"SMB" : L"NTFS";
  // Names are copied before the numeric outputs, so a short name buffer fails before serial,
  // length and flags are written.
  if (const std::uint32_t error = CopyName(drive->label, volumeName, volumeNameSize)) return Fail(error);
  if (const std::uint32_t error = CopyName(fileSystem, fileSystemName, fileSystemNameSize)) return Fail(error);
  if (serialNumber) *serialNumber = drive->serial;
  if (maximumComponentLength) *maximumComponentLength = 255;
  // Table flags are added to a fixed set, and only drives that are not remote get
  // FILE_PERSISTENT_ACLS.
  if (fileSystemFlags)
    *fileSystemFlags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK |
                       (remote ? 0 : FILE_PERSISTENT_ACLS) | drive->flags;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR directory, ULARGE_INTEGER* freeBytesAvailableToCaller, ULARGE_INTEGER* totalBytes,
                         ULARGE_INTEGER* totalFreeBytes) {
  std::filesystem::path host;
  if (!directory || !ToHostPath(directory, host)) {
    if (!directory) SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct statvfs stats {};
  if (::statvfs(host.c_str(), &stats) != 0) return FailWithErrno(errno);
  // f_bavail counts what unprivileged callers may use and f_bfree includes reserved blocks; both
  // count units of f_frsize.
  ULONGLONG available = static_cast<ULONGLONG>(stats.f_bavail) * stats.f_frsize;
  ULONGLONG free = static_cast<ULONGLONG>(stats.f_bfree) * stats.f_frsize;
  const ULONGLONG total = static_cast<ULONGLONG>(stats.f_blocks) * stats.f_frsize;
  // A drive of the table may state its free bytes, so that runs do not depend on the host's disk.
  Json::Value root;
  if (ReadMachineJson(TableFile(), root) == MachineFileRead::Read && root["Drives"].isArray() &&
      std::wcslen(directory) >= 2 && directory[1] == L':') {
    for (const auto& drive : root["Drives"]) {
      if (!drive.isObject() || !drive["Letter"].isString() || !drive["FreeBytes"].isUInt64()) continue;
      const std::wstring letter = FromUtf8(drive["Letter"].asString());
      // FreeBytes replaces both free figures but not the total; with several matching entries the
      // last one wins.
      if (letter.size() == 1 && Upper(letter[0]) == Upper(directory[0])) available = free = drive["FreeBytes"].asUInt64();
    }
  }
  if (freeBytesAvailableToCaller) freeBytesAvailableToCaller->QuadPart = available;
  if (totalBytes) totalBytes->QuadPart = total;
  if (totalFreeBytes) totalFreeBytes->QuadPart = free;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
