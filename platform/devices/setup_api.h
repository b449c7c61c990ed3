#pragma once
// Device nodes of the emulated machine and the setup functions over them, from
// "os/devices.json" under the system root:
//   {"Devices": [{"InstanceId": "USB\\VID_1234&PID_ABCD\\0123456789",
//                 "ClassGuid": "{36FC9E60-C465-11CF-8056-444553540000}",
//                 "ContainerId": "{...}", "FriendlyName": "...",
//                 "BusReportedDeviceDesc": "...", "LastArrival": 133500000000000000}]}
// Every node is present. A member left out is a property the node lacks;
// "LastArrival" is a FILETIME number. Without the file there are no nodes.

#include <optional>
#include <string>
#include <vector>

#include "platform/core/win_types.h"
#include "platform/files/special_folder.h"

struct HDEVINFO__;
using HDEVINFO = HDEVINFO__*;
using DEVINST = DWORD;
using DEVPROPTYPE = ULONG;
using CONFIGRET = DWORD;
using DEVPROPID = ULONG;

struct DEVPROPKEY {
  GUID fmtid;
  DEVPROPID pid;
};

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DEVINST DevInst;
  ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

inline const HDEVINFO INVALID_DEVINFO_HANDLE = reinterpret_cast<HDEVINFO>(-1);

inline constexpr DWORD DIGCF_DEFAULT = 0x1;
inline constexpr DWORD DIGCF_PRESENT = 0x2;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x4;

inline constexpr CONFIGRET CR_SUCCESS = 0x0;
inline constexpr CONFIGRET CR_INVALID_DEVNODE = 0x5;
inline constexpr CONFIGRET CR_INVALID_POINTER = 0x3;
inline constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;

inline constexpr DEVPROPTYPE DEVPROP_TYPE_GUID = 0x0D;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_FILETIME = 0x10;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_STRING = 0x12;

// {4D36E967-E325-11CE-BFC1-08002BE10318}
inline constexpr GUID GUID_DEVCLASS_DISKDRIVE = {0x4D36E967, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
inline constexpr DEVPROPKEY DEVPKEY_Device_ContainerId = {
    {0x8C7ED206, 0x3F8A, 0x4827, {0xB3, 0xAB, 0xAE, 0x9E, 0x1F, 0xAE, 0xFC, 0x6C}}, 2};
inline constexpr DEVPROPKEY DEVPKEY_Device_LastArrivalDate = {
    {0x83DA6326, 0x97A6, 0x4088, {0x94, 0x53, 0xA1, 0x92, 0x3F, 0x57, 0x3B, 0x29}}, 102};
inline constexpr DEVPROPKEY DEVPKEY_Device_FriendlyName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};
inline constexpr DEVPROPKEY DEVPKEY_Device_BusReportedDeviceDesc = {
    {0x540B947E, 0x8B40, 0x45BC, {0xA8, 0xA2, 0x6A, 0x0B, 0x89, 0x4C, 0xBD, 0xA2}}, 4};

// The present nodes of `classGuid` (ignored with DIGCF_ALLCLASSES) whose
// instance id begins with `enumerator` and "\" (all with a null enumerator).
// INVALID_DEVINFO_HANDLE with ERROR_INVALID_DATA when the node file is malformed.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND parent, DWORD flags);
// FALSE with ERROR_NO_MORE_ITEMS past the last node.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
// The four keys above; FALSE with ERROR_NOT_FOUND for a property the node lacks,
// ERROR_INSUFFICIENT_BUFFER with `requiredSize` set when it does not fit.
BOOL SetupDiGetDevicePropertyW(HDEVINFO set, PSP_DEVINFO_DATA data, const DEVPROPKEY* key, DEVPROPTYPE* type,
                               PBYTE buffer, DWORD bufferSize, PDWORD requiredSize, DWORD flags);
// `length` in characters, room for the NUL included.
CONFIGRET CM_Get_Device_IDW(DEVINST node, LPWSTR buffer, ULONG length, ULONG flags);

namespace Platform {

struct DeviceNode {
  std::wstring instanceId;
  GUID classGuid{};
  std::optional<GUID> containerId;
  std::optional<std::wstring> friendlyName;
  std::optional<std::wstring> busReportedDescription;
  std::optional<ULONGLONG> lastArrival;
};

// False with ERROR_INVALID_DATA when the file is malformed.
bool ReadDeviceTable(std::vector<DeviceNode>& nodes);
// For tests and operators: replaces the machine's device nodes.
void WriteDeviceTable(const std::vector<DeviceNode>& nodes);

}  // namespace Platform
