#pragma once
// Device-event registrations of a service. The emulated machine raises no
// device events, so a registration only has to exist; like Windows it needs
// the live status handle of a service running in this process.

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

// {53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}
inline constexpr GUID GUID_DEVINTERFACE_VOLUME = {0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// Null with ERROR_INVALID_HANDLE unless `recipient` is the status handle of the
// service this process runs (window handles do not exist here); null with
// ERROR_INVALID_DATA for a filter that is not a device-interface filter of its size.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID notificationFilter, DWORD flags);
BOOL UnregisterDeviceNotification(HDEVNOTIFY handle);
