#pragma once
// Device-event registrations of a service. Like Windows a registration needs
// the live status handle of a service running in this process; it is recorded
// under "run/services/" so that the machine's device arrivals reach it.

#include <json/value.h>

#include <vector>

#include "platform/services/service_manager.h"

struct HDEVNOTIFY__;
using HDEVNOTIFY = HDEVNOTIFY__*;

inline constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x0;
inline constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 0x1;
inline constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 0x4;

inline constexpr DWORD DBT_DEVICEARRIVAL = 0x8000;
inline constexpr DWORD DBT_DEVICEQUERYREMOVE = 0x8001;
inline constexpr DWORD DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr DWORD DBT_DEVTYP_VOLUME = 0x2;
inline constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 0x5;

struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};

struct DEV_BROADCAST_DEVICEINTERFACE_W {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  WCHAR dbcc_name[1];
};

struct DEV_BROADCAST_VOLUME {
  DWORD dbcv_size;
  DWORD dbcv_devicetype;
  DWORD dbcv_reserved;
  DWORD dbcv_unitmask;
  WORD dbcv_flags;
};

// {53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}
inline constexpr GUID GUID_DEVINTERFACE_VOLUME = {0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// Null with ERROR_INVALID_HANDLE unless `recipient` is the status handle of the
// service this process runs (window handles do not exist here); null with
// ERROR_INVALID_DATA for a filter that is not a device-interface filter of its size.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID notificationFilter, DWORD flags);
BOOL UnregisterDeviceNotification(HDEVNOTIFY handle);

namespace Platform {

// Sends SERVICE_CONTROL_DEVICEEVENT with `eventType` to every running service
// registered for the device-interface class `classGuid`; the handler receives
// the broadcast, valid during its call, made from `broadcast`:
//   {"Type": 5, "Name": "..."}   DEV_BROADCAST_DEVICEINTERFACE_W of that class
//   {"Type": 2, "UnitMask": n}   DEV_BROADCAST_VOLUME
// Returns how many services took it.
int BroadcastDeviceEvent(const GUID& classGuid, DWORD eventType, const Json::Value& broadcast);

// The bytes a handler receives for such a broadcast; empty for another type.
std::vector<unsigned char> DeviceBroadcastBytes(const GUID& classGuid, const Json::Value& broadcast);

}  // namespace Platform
