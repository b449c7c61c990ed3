/*
 * Reads a device broadcast from raw bytes, keeping only the drive mask of a volume or the name of
 * a device interface. Fields are copied byte by byte, so the buffer need not be aligned for the
 * structures. No read goes past the size in the header.
 */
#include "health/device_broadcast.h"

#include <cstddef>
#include <cstring>

#include "platform/services/device_notification.h"

namespace Velqa {

DeviceBroadcast ReadDeviceBroadcast(const void* data) {
  DeviceBroadcast result;
  DEV_BROADCAST_HDR header;
  std::memcpy(&header, data, sizeof(header));
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (header.dbch_devicetype == DBT_DEVTYP_VOLUME) {
    // The volume case needs the header size to reach the end of the mask field. A shorter
    // broadcast returns the default result, with type Other.
    constexpr std::size_t maskEnd = offsetof(DEV_BROADCAST_VOLUME, dbcv_unitmask) + sizeof(DWORD);
    if (header.dbch_size < maskEnd) return result;
    std::memcpy(&result.unitMask, bytes + offsetof(DEV_BROADCAST_VOLUME, dbcv_unitmask), sizeof(DWORD));
    result.type = DeviceBroadcast::Type::Volume;
  } else if (header.dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
    constexpr std::size_t nameStart = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    if (header.dbch_size < nameStart) return result;
    // Counts the whole UTF-16 units between the name start and the stated size. For example, a
    // size of nameStart + 11 gives 5 units, and the odd byte is never read. A name with no NUL
    // stops after those 5.
    const std::size_t capacity = (header.dbch_size - nameStart) / sizeof(WCHAR);
    for (std::size_t i = 0; i < capacity; ++i) {
      WCHAR c;
      std::memcpy(&c, bytes + nameStart + i * sizeof(WCHAR), sizeof(c));
      if (c == 0) break;
      result.interfaceName.push_back(c);
    }
    result.type = DeviceBroadcast::Type::DeviceInterface;
  }
  return result;
}

}  // namespace Velqa
