#pragma once
// The device of a drive's volume ("\\.\E:"): the storage property query and
// the native volume information query, answered from "os/drives.json".

#include "platform/core/win_types.h"
#include "platform/files/file_information.h"

inline constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY = 0x002D1400;

enum STORAGE_PROPERTY_ID : DWORD { StorageDeviceProperty = 0 };
enum STORAGE_QUERY_TYPE : DWORD { PropertyStandardQuery = 0, PropertyExistsQuery = 1 };

struct STORAGE_PROPERTY_QUERY {
  STORAGE_PROPERTY_ID PropertyId;
  STORAGE_QUERY_TYPE QueryType;
  BYTE AdditionalParameters[1];
};

// Texts follow the fixed part at the offsets it names, each NUL-terminated.
struct STORAGE_DEVICE_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  BYTE DeviceType;
  BYTE DeviceTypeModifier;
  BYTE RemovableMedia;
  BYTE CommandQueueing;
  DWORD VendorIdOffset;
  DWORD ProductIdOffset;
  DWORD ProductRevisionOffset;
  DWORD SerialNumberOffset;
  DWORD BusType;
  DWORD RawPropertiesLength;
  BYTE RawDeviceProperties[1];
};

// Volume devices answer IOCTL_STORAGE_QUERY_PROPERTY for the standard device
// property: as much of the descriptor as fits (its Size tells the whole),
// ERROR_INSUFFICIENT_BUFFER below 8 bytes. Other codes and handles fail with
// ERROR_INVALID_FUNCTION; LPOVERLAPPED must be null.
BOOL DeviceIoControl(HANDLE device, DWORD controlCode, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer, DWORD outSize,
                     LPDWORD bytesReturned, LPOVERLAPPED overlapped);

inline constexpr ULONG FileFsVolumeInformation = 1;

// FILE_FS_VOLUME_INFORMATION, the label following in place.
struct FILE_FS_VOLUME_INFORMATION {
  LARGE_INTEGER VolumeCreationTime;
  ULONG VolumeSerialNumber;
  ULONG VolumeLabelLength;  // bytes
  BYTE SupportsObjects;
  WCHAR VolumeLabel[1];
};

namespace Platform {

// Class 1 on a volume device handle; what ntdll.dll's NtQueryVolumeInformationFile runs.
NTSTATUS QueryVolumeInformationFile(HANDLE file, PIO_STATUS_BLOCK status, PVOID information, ULONG length,
                                    ULONG infoClass);

}  // namespace Platform
