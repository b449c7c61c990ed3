#pragma once
// Which USB device carries a disk: the disk drive node whose instance id
// matches the storage descriptor, then the USB node of the same container.

#include <cstdint>
#include <string>

#include "common/date_time.h"
#include "platform/core/win_types.h"

namespace Velqa {

struct UsbDeviceInfo {
  std::wstring vendorId;
  std::wstring productId;
  std::wstring friendlyName;
  DateTime lastArrivalTime;
};

// `supported` repeats a search that found nothing with every step logged.
UsbDeviceInfo GetUsbDeviceInfo(const std::string& vendor, const std::string& product, const std::string& revision,
                               const std::string& serialNumber, bool supported);
// UTC; not clamped at 1970.
DateTime FileTimeToDateTime(std::uint32_t low, std::uint32_t high);
std::wstring NormalizeHardwareIdPart(const std::string& text);
GUID FindDiskContainerId(const std::wstring& vendor, const std::wstring& product, const std::wstring& revision,
                         const std::wstring& serialNumber, bool verbose);
UsbDeviceInfo GetUsbDeviceDataForContainer(const GUID& containerId, bool verbose);
// "USB\VID_1234&PID_ABCD\0123" with "VID_" gives "1234".
std::wstring ExtractIdValue(const std::wstring& instanceId, const std::wstring& prefix);

}  // namespace Velqa
