#pragma once
// What one volume arrival turns into: a record per mount point joining the
// volume, the storage device behind it and, for USB, the USB device node.

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/date_time.h"

namespace Velqa {

struct VolumeData {
  std::wstring rootPath;
  std::wstring volumeName;
  std::wstring fileSystemName;
  std::wstring friendlyName;
  std::string deviceSerialNumber;
  std::wstring deviceVendorId;
  std::wstring deviceProductId;
  std::string vendor;
  std::string product;
  DateTime creationTime;
  DateTime lastArrivalTime;
  std::uint32_t volumeSerialNumber = 0;
  std::uint32_t busType = 0;
  std::uint32_t driveType = 0;
  bool readOnly = false;

  Json::Value ToJson() const;
};

struct StorageDeviceInfo {
  std::uint32_t busType = 0;
  std::string vendor;
  std::string product;
  std::string revision;
  std::string serialNumber;
  DateTime creationTime;
};

struct VolumeInfo {
  std::uint32_t serialNumber = 0;
  std::uint32_t fileSystemFlags = 0;
  std::wstring label;
  std::wstring fileSystemName;
};

inline constexpr std::uint32_t kStorageBusUsb = 7;

std::vector<VolumeData> GetVolumesFromUnitMask(std::uint32_t unitMask);
std::vector<VolumeData> GetVolumesFromDeviceInterface(const std::wstring& interfaceName);
std::vector<std::wstring> GetDrives(std::uint32_t unitMask);
std::vector<VolumeData> CollectVolumesData(const std::vector<std::wstring>& roots);
StorageDeviceInfo QueryStorageDeviceInfo(const std::wstring& root);
VolumeInfo ReadVolumeInformation(const std::wstring& root);

// Bus type and texts of a STORAGE_DEVICE_DESCRIPTOR as a device returned it:
// `returned` bytes of `buffer`. A text is read only below the descriptor's own
// size and the bytes returned, and ends at the first NUL or at that limit.
StorageDeviceInfo ParseStorageDeviceDescriptor(const unsigned char* buffer, std::size_t returned);

bool IsSupportedUsbVolume(std::uint32_t busType, std::uint32_t driveType, const std::wstring& fileSystemName);
std::string BusTypeToString(std::uint32_t busType);
std::string DriveTypeToString(std::uint32_t driveType);
std::string DescribeVolume(const VolumeData& volume);

}  // namespace Velqa
