/*
 * Adds a volume to the emulated machine by rewriting the drive table and the device table, then
 * broadcasts its arrival. The tables are written first, so anything the broadcast reaches already
 * finds the volume in them.
 */
#include "platform/devices/arrival.h"

#include <algorithm>

#include "platform/core/text.h"
#include "platform/services/device_notification.h"

namespace Platform {

int PlugInVolume(const Drive& drive, const std::vector<DeviceNode>& nodes, bool unitMask) {
  std::vector<Drive> drives;
  // An unreadable table counts as empty, so it is rewritten holding only this drive.
  if (!ReadDriveTable(drives)) drives.clear();
  std::erase_if(drives, [&](const Drive& existing) { return existing.letter == drive.letter; });
  drives.push_back(drive);
  WriteDriveTable(drives);
  std::vector<DeviceNode> present;
  if (!ReadDeviceTable(present)) present.clear();
  present.insert(present.end(), nodes.begin(), nodes.end());
  WriteDeviceTable(present);

  Json::Value broadcast(Json::objectValue);
  if (unitMask) {
    broadcast["Type"] = DBT_DEVTYP_VOLUME;
    // Each letter is one bit from A upward: A sets bit 0, and E gives 1 << 4 = 0x10.
    broadcast["UnitMask"] = 1u << (drive.letter - L'A');
  } else {
    broadcast["Type"] = DBT_DEVTYP_DEVICEINTERFACE;
    broadcast["Name"] = ToUtf8(VolumeInterfaceName(drive));
  }
  return BroadcastDeviceEvent(GUID_DEVINTERFACE_VOLUME, DBT_DEVICEARRIVAL, broadcast);
}

}  // namespace Platform
