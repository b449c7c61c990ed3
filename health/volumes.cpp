/*
 * Builds one VolumeData record per mounted root. Roots come either from a drive-letter unit mask
 * or from the mount points of a volume device interface. For each root, CollectVolumesData reads
 * the storage descriptor, drive type and volume information, then asks usb_devices for the USB
 * node behind the disk. Both entry points retry up to three times with a half-second pause when an
 * exception escapes, and ReadVolumeInformation keeps its own three retries. Plain lookups map bus
 * and drive types to names, decide which USB volumes are supported, and render a record as log
 * text or JSON.
 */
#include "health/volumes.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "common/logging.h"
#include "common/string_utils.h"
#include "health/usb_devices.h"
#include "platform/core/handles.h"
#include "platform/core/last_error.h"
#include "platform/devices/storage.h"
#include "platform/files/file.h"
#include "platform/files/module.h"
#include "platform/files/volume.h"

namespace Velqa {
namespace {

const Logging::Logger g_log("Tarvex");
constexpr int kAttempts = 3;
constexpr auto kRetryPause = std::chrono::milliseconds(500);
constexpr std::size_t kDescriptorBuffer = 1024;

// Thrown errors reach the retry loops in GetVolumesFromUnitMask and GetVolumesFromDeviceInterface,
// which log them and try again.
[[noreturn]] void FailWithLastError(const std::string& text) {
  const DWORD error = GetLastError();
  throw std::system_error(std::error_code(static_cast<int>(error), Platform::Win32Category()), text);
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Reads the volume creation time through NtQueryVolumeInformationFile, loaded from the system
// directory at run time. The first 8 bytes of the FileFsVolumeInformation result are the creation
// FILETIME. A non-negative NTSTATUS counts as success, and a pre-1970 time or any failure leaves
// the zero time.
DateTime GetVolumeCreationTime(HANDLE volume) {
  HMODULE ntdll = LoadLibraryExW(L"ntdll.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!ntdll) return {};
  using QueryFn = NTSTATUS (*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
  DateTime time;
  if (auto query = reinterpret_cast<QueryFn>(GetProcAddress(ntdll, "NtQueryVolumeInformationFile"))) {
    IO_STATUS_BLOCK status{};
    alignas(8) unsigned char buffer[284] = {};
    if (query(volume, &status, buffer, sizeof(buffer), FileFsVolumeInformation) >= 0) {
      FILETIME created;
      std::memcpy(&created, buffer, sizeof(created));
      time = FileTimeToDateTime(created.dwLowDateTime, created.dwHighDateTime);
      if (time.seconds < 0) time = DateTime{};
    }
  }
  FreeLibrary(ntdll);
  return time;
}

// The text at `offset`, if it starts below `limit`, up to its NUL or `limit`.
std::string DescriptorText(const unsigned char* buffer, DWORD offset, std::size_t limit) {
  // Offset 0 means the descriptor has no such text. strnlen bounds the read by the limit, so a
  // text without its own NUL stops at the limit.
  if (offset == 0 || offset >= limit) return {};
  const auto* start = reinterpret_cast<const char*>(buffer + offset);
  return Trim(std::string(start, strnlen(start, limit - offset)));
}

}  // namespace

StorageDeviceInfo ParseStorageDeviceDescriptor(const unsigned char* buffer, std::size_t returned) {
  StorageDeviceInfo info;
  // The returned count is clamped to the caller's buffer size. If too few bytes arrived for the
  // fixed fields through BusType, a default StorageDeviceInfo is returned with bus type 0.
  returned = std::min(returned, kDescriptorBuffer);
  if (returned < offsetof(STORAGE_DEVICE_DESCRIPTOR, RawPropertiesLength)) return info;
  STORAGE_DEVICE_DESCRIPTOR head;
  std::memcpy(&head, buffer, offsetof(STORAGE_DEVICE_DESCRIPTOR, RawPropertiesLength));
  // Texts must lie inside both the descriptor's own Size and the bytes actually returned,
  // whichever is smaller.
  const std::size_t limit = std::min<std::size_t>(head.Size, returned);
  info.busType = head.BusType;
  info.product = DescriptorText(buffer, head.ProductIdOffset, limit);
  info.revision = DescriptorText(buffer, head.ProductRevisionOffset, limit);
  info.vendor = DescriptorText(buffer, head.VendorIdOffset, limit);
  info.serialNumber = DescriptorText(buffer, head.SerialNumberOffset, limit);
  return info;
}

StorageDeviceInfo QueryStorageDeviceInfo(const std::wstring& root) {
  std::wstring path = root;
  // A drive root such as "E:\\" becomes "\\\\.\\E:". The prefix is added, then the trailing
  // backslashes are stripped so the path opens the volume device rather than its root directory.
  if (!path.empty() && path[0] != L'\\') path = L"\\\\.\\" + path;
  while (!path.empty() && path.back() == L'\\') path.pop_back();
  HANDLE device = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    Logging::LogWarning(g_log, "Cannot open the drive {}. Error code: {}", path, GetLastError());
    return {};
  }
  // The zeroed query asks for the standard device property, StorageDeviceProperty with
  // PropertyStandardQuery.
  STORAGE_PROPERTY_QUERY query{};
  unsigned char buffer[kDescriptorBuffer] = {};
  DWORD returned = 0;
  StorageDeviceInfo info;
  if (!DeviceIoControl(device, IOCTL_STORAGE_QUERY_PROPERTY, &query, 12, buffer, sizeof(buffer), &returned,
                       nullptr)) {
    Logging::LogWarning(g_log, "IOCTL_STORAGE_QUERY_PROPERTY failed for {}. Error code: {}", path, GetLastError());
  } else {
    info = ParseStorageDeviceDescriptor(buffer, returned);
    // The creation time is only read when the descriptor query succeeded. Otherwise the record
    // keeps the zero time.
    info.creationTime = GetVolumeCreationTime(device);
  }
  CloseHandle(device);
  return info;
}

VolumeInfo ReadVolumeInformation(const std::wstring& root) {
  // Each failure is logged and followed by a pause, the last one included. An unreadable root
  // therefore costs about 1.5 seconds and yields a zeroed VolumeInfo.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    wchar_t label[260] = {};
    wchar_t fileSystem[260] = {};
    DWORD serial = 0, flags = 0;
    if (GetVolumeInformationW(root.c_str(), label, 260, &serial, nullptr, &flags, fileSystem, 260))
      return {serial, flags, label, fileSystem};
    Logging::LogWarning(g_log, "Can't get information of volume {}. ErrorCode: {}", root, GetLastError());
    std::this_thread::sleep_for(kRetryPause);
  }
  return {};
}

std::vector<std::wstring> GetDrives(std::uint32_t unitMask) {
  // Logged at warning level. {:#08x} formats 0x14 as "0x000014".
  Logging::LogWarning(g_log, "GetDrives for mask: {:#08x}", unitMask);
  std::vector<std::wstring> roots;
  for (int bit = 0; bit < 26; ++bit)
    if (unitMask & (1u << bit)) roots.push_back(std::wstring(1, static_cast<wchar_t>(L'A' + bit)) + L":\\");
  return roots;
}

std::vector<VolumeData> CollectVolumesData(const std::vector<std::wstring>& roots) {
  std::vector<VolumeData> volumes;
  for (const auto& root : roots) {
    // Empty roots are skipped, such as the one produced by the final NUL of a mount-point list.
    // Every other root yields a record even when all its lookups fail.
    if (root.empty()) continue;
    const StorageDeviceInfo storage = QueryStorageDeviceInfo(root);
    const UINT driveType = GetDriveTypeW(root.c_str());
    const VolumeInfo volume = ReadVolumeInformation(root);
    // The supported flag only controls whether failed USB searches are repeated with verbose
    // logging. Every root gets a record regardless.
    const bool supported = IsSupportedUsbVolume(storage.busType, driveType, volume.fileSystemName);
    const UsbDeviceInfo usb =
        GetUsbDeviceInfo(storage.vendor, storage.product, storage.revision, storage.serialNumber, supported);
    VolumeData data;
    data.rootPath = root;
    data.volumeName = volume.label;
    data.fileSystemName = volume.fileSystemName;
    data.friendlyName = usb.friendlyName;
    data.deviceSerialNumber = storage.serialNumber;
    data.deviceVendorId = usb.vendorId;
    data.deviceProductId = usb.productId;
    data.vendor = storage.vendor;
    data.product = storage.product;
    data.creationTime = storage.creationTime;
    data.lastArrivalTime = usb.lastArrivalTime;
    data.volumeSerialNumber = volume.serialNumber;
    data.busType = storage.busType;
    data.driveType = driveType;
    data.readOnly = (volume.fileSystemFlags & FILE_READ_ONLY_VOLUME) != 0;
    volumes.push_back(std::move(data));
  }
  return volumes;
}

std::vector<VolumeData> GetVolumesFromUnitMask(std::uint32_t unitMask) {
  // A mask with no letters returns an empty vector on the first attempt. Only an escaping
  // exception causes a retry.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    try {
      return CollectVolumesData(GetDrives(unitMask));
    } catch (const std::exception& e) {
      Logging::LogWarning(g_log, "Failed to handle volume notification: [{}]", e.what());
      std::this_thread::sleep_for(kRetryPause);
    }
  }
  return {};
}

std::vector<VolumeData> GetVolumesFromDeviceInterface(const std::wstring& interfaceName) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    try {
      // The trailing backslash turns the interface name into a mount-point path that
      // GetVolumeNameForVolumeMountPointW accepts.
      const std::wstring mountPoint = interfaceName + L"\\";
      wchar_t volumeName[64] = {};
      if (!GetVolumeNameForVolumeMountPointW(mountPoint.c_str(), volumeName, 63))
        FailWithLastError("Can't get volume name information for mount point " + WideToUtf8(mountPoint));
      wchar_t paths[260] = {};
      DWORD count = 0;
      if (!GetVolumePathNamesForVolumeNameW(volumeName, paths, 260, &count))
        FailWithLastError("Can't get volume path name for volume name " + WideToUtf8(volumeName));
      std::vector<std::wstring> roots;
      std::wstring current;
      // The path list is a sequence of NUL-terminated strings ending in an extra NUL. Each NUL
      // closes one root, so "E:\\", "F:\\" and a final empty root come out, and CollectVolumesData
      // drops the empty one.
      for (DWORD i = 0; i < std::min<DWORD>(count, 260); ++i) {
        if (paths[i] == L'\0') {
          roots.push_back(current);
          current.clear();
        } else {
          current.push_back(paths[i]);
        }
      }
      // Keeps a last path when the count stops before its NUL.
      if (!current.empty()) roots.push_back(current);
      return CollectVolumesData(roots);
    } catch (const std::exception& e) {
      Logging::LogError(g_log, "Error when searching for device interface: [{}]", e.what());
      std::this_thread::sleep_for(kRetryPause);
    }
  }
  return {};
}

bool IsSupportedUsbVolume(std::uint32_t busType, std::uint32_t driveType, const std::wstring& fileSystemName) {
  // Only USB volumes on removable or fixed drives qualify, with an exact, case-sensitive file
  // system name. "ntfs" and "ReFS" are rejected.
  if (busType != kStorageBusUsb || (driveType != DRIVE_REMOVABLE && driveType != DRIVE_FIXED)) return false;
  for (const wchar_t* name : {L"FAT", L"FAT32", L"exFAT", L"NTFS"})
    if (fileSystemName == name) return true;
  return false;
}

std::string BusTypeToString(std::uint32_t busType) {
  static const char* const kNames[] = {"Unknown", "SCSI", "ATAPI", "ATA", "1394", "SSA", "Fibre Channel", "USB", "RAID",
                                       "iSCSI", "SAS", "SATA", "SD", "MMC", "Virtual", "File Backed Virtual", "Spaces",
                                       "NVMe"};
  // The index is the bus type value itself. Anything past the table, such as 18, is "Unknown".
  return busType < std::size(kNames) ? kNames[busType] : "Unknown";
}

std::string DriveTypeToString(std::uint32_t driveType) {
  static const char* const kNames[] = {"Unknown", "No root directory", "Removable", "Fixed", "Remote",
                                       "CD-ROM or DVD-ROM", "RAM disk"};
  return driveType < std::size(kNames) ? kNames[driveType] : "Unknown";
}

std::string DescribeVolume(const VolumeData& v) {
  // The volume serial is shown as two 4-digit hex halves: 0x1A2B3C4 becomes "01a2-b3c4".
  return fmt::format(
      "Device info [{}]: \n       VolumeName: {}, VolumeSerial: {:04x}-{:04x}, FileSystem: {}, \n       driveType: {}, "
      "busType: {}, Vendor: {}, Product: {}, \n       friendlyName: {}, deviceVendorId: {}, deviceProductId: {}, "
      "deviceSerial: {}, \n       volumeReadOnly: {}",
      WideToUtf8(v.rootPath), WideToUtf8(v.volumeName), v.volumeSerialNumber >> 16, v.volumeSerialNumber & 0xFFFF,
      WideToUtf8(v.fileSystemName), DriveTypeToString(v.driveType), BusTypeToString(v.busType), v.vendor, v.product,
      WideToUtf8(v.friendlyName), WideToUtf8(v.deviceVendorId), WideToUtf8(v.deviceProductId), v.deviceSerialNumber,
      v.readOnly ? "true" : "false");
}

Json::Value VolumeData::ToJson() const {
  Json::Value object(Json::objectValue);
  object["rootPath"] = WideToUtf8(rootPath);
  object["volumeName"] = WideToUtf8(volumeName);
  object["fileSystem"] = WideToUtf8(fileSystemName);
  // The volume serial is written as an unsigned JSON number, e.g. 27440068, not in the split hex
  // form DescribeVolume uses.
  object["serialNumber"] = Json::UInt(volumeSerialNumber);
  object["vendor"] = vendor;
  object["product"] = product;
  // Time fields are always ISO strings. A zero time renders as the epoch rather than being
  // omitted.
  object["volumeCreationTime"] = creationTime.ToIsoString();
  object["friendlyName"] = WideToUtf8(friendlyName);
  object["deviceVendorId"] = WideToUtf8(deviceVendorId);
  object["deviceProductId"] = WideToUtf8(deviceProductId);
  object["deviceSerialNumber"] = deviceSerialNumber;
  object["lastArrivalTime"] = lastArrivalTime.ToIsoString();
  return object;
}

}  // namespace Velqa
