/*
 * Answers the volume device names such as \\.\E: on top of the drive table. OpenVolumeDevice
 * checks the letter against the table, opens /dev/null so the handle has a descriptor, and
 * registers a VolumeDeviceObject that keeps only the letter. Each later query calls CurrentDrive,
 * which reads the table again, so a drive that left the table after the open fails at query time
 * instead of answering from what was seen at the open. DeviceIoControl builds a storage descriptor
 * with Descriptor and copies as much of it as fits. QueryVolumeInformationFile writes the fixed
 * volume head and as many label characters as the caller's length allows.
 */
#include "platform/devices/storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/core/handles.h"
#include "platform/core/last_error.h"
#include "platform/files/file.h"
#include "platform/files/volume.h"

namespace Platform {
namespace {

// Of these, kStatusBufferOverflow comes back with a partly written answer; the other three end the
// query with nothing written.
constexpr NTSTATUS kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
constexpr NTSTATUS kStatusBufferOverflow = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS kStatusInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003);
constexpr NTSTATUS kStatusNoSuchDevice = static_cast<NTSTATUS>(0xC000000E);

// Handle of an open volume device; it holds a letter, not a copy of the drive, so every query sees
// the table as it is at that moment.
class VolumeDeviceObject : public HandleObject {
 public:
  VolumeDeviceObject(int fd, wchar_t letter) : HandleObject(fd), m_letter(letter) {}
  // The drive as the table holds it now; false with the last error set once it is gone.
  bool CurrentDrive(Drive& drive) const {
    // When the table cannot be read, false comes back without the last error being set here.
    std::vector<Drive> drives;
    if (!ReadDriveTable(drives)) return false;
    for (const auto& candidate : drives) {
      if (candidate.letter != m_letter) continue;
      drive = candidate;
      return true;
    }
    SetLastError(ERROR_DEV_NOT_EXIST);
    return false;
  }

 private:
  // Stored upper-cased by OpenVolumeDevice and compared as it stands with each entry's letter.
  wchar_t m_letter;
};

// Lays out the fixed head, then each non-empty text with its NUL, and keeps offsets from the
// buffer's start. Example: the fixed part ends at 36 bytes, so a vendor "ABC" gives VendorIdOffset
// 36, bytes 36 to 39 hold "ABC" and its NUL, and Size is 40.
std::vector<BYTE> Descriptor(const Drive& drive) {
  std::vector<BYTE> bytes(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
  STORAGE_DEVICE_DESCRIPTOR head{};
  head.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
  head.RemovableMedia = drive.type == DRIVE_REMOVABLE;
  auto append = [&](const std::string& text) -> DWORD {
    // An empty text keeps offset 0, which marks it as absent; a real text can never sit at 0
    // because texts come after the fixed part.
    if (text.empty()) return 0;
    const DWORD offset = static_cast<DWORD>(bytes.size());
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    return offset;
  };
  // Without storage details, only Version, Size and RemovableMedia are set, and BusType and every
  // offset stay zero.
  if (drive.storage) {
    head.BusType = drive.storage->busType;
    head.VendorIdOffset = append(drive.storage->vendor);
    head.ProductIdOffset = append(drive.storage->product);
    head.ProductRevisionOffset = append(drive.storage->revision);
    head.SerialNumberOffset = append(drive.storage->serial);
  }
  // Size counts the head and all the texts, so a caller whose buffer held only the first fields
  // can still learn the full length.
  head.Size = static_cast<DWORD>(bytes.size());
  // The head is written last because Size and the offsets are known only once all texts are
  // appended; the vector already reserved its bytes at the front.
  std::memcpy(bytes.data(), &head, offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
  return bytes;
}

}  // namespace

bool IsVolumeDeviceName(std::wstring_view name) {
  return name.size() == 6 && name.substr(0, 4) == L"\\\\.\\" && std::iswalpha(name[4]) && name[5] == L':';
}

HANDLE OpenVolumeDevice(const std::wstring& name) {
  std::vector<Drive> drives;
  if (!ReadDriveTable(drives)) return INVALID_HANDLE_VALUE;
  // name[4] is the letter only when IsVolumeDeviceName accepted the name first, as CreateFileW
  // checks before calling.
  const wchar_t letter = static_cast<wchar_t>(std::towupper(name[4]));
  bool known = false;
  for (const auto& drive : drives) known = known || drive.letter == letter;
  // A letter missing from the table fails before any descriptor is opened.
  if (!known) return Fail(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
  // The queries in this file never read this descriptor; it exists so the handle has one to own.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FailWithErrno(errno), INVALID_HANDLE_VALUE;
  SetLastError(ERROR_SUCCESS);
  return RegisterHandle(std::make_shared<VolumeDeviceObject>(fd, letter));
}

NTSTATUS QueryVolumeInformationFile(HANDLE file, PIO_STATUS_BLOCK status, PVOID information, ULONG length,
                                    ULONG infoClass) {
  // Without a status block or an output buffer there is nowhere to report, so the status is only
  // returned.
  if (!status || !information) return STATUS_INVALID_PARAMETER;
  auto device = std::dynamic_pointer_cast<VolumeDeviceObject>(LookupHandle(file));
  // From here on each failure is both stored in status->Status and returned, while Information is
  // left as it was.
  if (!device) return status->Status = STATUS_INVALID_HANDLE;
  if (infoClass != FileFsVolumeInformation) return status->Status = kStatusInvalidInfoClass;
  // fixed is the byte offset of VolumeLabel, the part of the head that must fit whole.
  constexpr ULONG fixed = offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel);
  if (length < fixed) return status->Status = kStatusInfoLengthMismatch;
  Drive drive;
  if (!device->CurrentDrive(drive)) return status->Status = kStatusNoSuchDevice;
  FILE_FS_VOLUME_INFORMATION head{};
  head.VolumeCreationTime.QuadPart = static_cast<std::int64_t>(drive.creationTime);
  head.VolumeSerialNumber = drive.serial;
  // Room counts whole WCHARs after the head. Example: a length of fixed+7 gives room 3, so a
  // five-character label copies 3 characters, reports VolumeLabelLength 6 and Information fixed+6,
  // and returns kStatusBufferOverflow.
  const std::size_t room = (length - fixed) / sizeof(WCHAR);
  const std::size_t count = std::min(room, drive.label.size());
  head.VolumeLabelLength = static_cast<ULONG>(count * sizeof(WCHAR));
  auto* bytes = static_cast<BYTE*>(information);
  // Only the first fixed bytes of the head are copied, so the label starts right at bytes+fixed.
  std::memcpy(bytes, &head, fixed);
  std::memcpy(bytes + fixed, drive.label.data(), count * sizeof(WCHAR));
  status->Information = fixed + count * sizeof(WCHAR);
  // A cut label keeps what was written and reports the overflow status; a label that fits returns
  // 0.
  return status->Status = count < drive.label.size() ? kStatusBufferOverflow : 0;
}

}  // namespace Platform

using namespace Platform;

BOOL DeviceIoControl(HANDLE device, DWORD controlCode, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer, DWORD outSize,
                     LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
  auto volume = std::dynamic_pointer_cast<VolumeDeviceObject>(LookupHandle(device));
  // LookupHandle runs a second time only to tell a handle of another kind (ERROR_INVALID_FUNCTION)
  // from no handle at all (ERROR_INVALID_HANDLE).
  if (!volume) return Fail(LookupHandle(device) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
  if (overlapped || controlCode != IOCTL_STORAGE_QUERY_PROPERTY) return Fail(ERROR_INVALID_FUNCTION);
  STORAGE_PROPERTY_QUERY query{};
  if (!inBuffer || inSize < offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters))
    return Fail(ERROR_INVALID_PARAMETER);
  // Only PropertyId and QueryType are read; AdditionalParameters is neither needed nor copied.
  std::memcpy(&query, inBuffer, offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters));
  if (query.PropertyId != StorageDeviceProperty || query.QueryType != PropertyStandardQuery)
    return Fail(ERROR_NOT_SUPPORTED);
  // Eight bytes hold Version and Size, enough for a caller to learn how large the whole descriptor
  // is.
  if (!outBuffer || outSize < 2 * sizeof(DWORD)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  Drive drive;
  // CurrentDrive has already set the last error.
  if (!volume->CurrentDrive(drive)) return FALSE;
  // A remote drive has no storage descriptor, so it answers as an unsupported code would.
  if (drive.type == DRIVE_REMOTE) return Fail(ERROR_INVALID_FUNCTION);
  const std::vector<BYTE> descriptor = Descriptor(drive);
  // A short buffer gets a prefix and TRUE, not an error; bytesReturned says how much was copied.
  const DWORD copied = std::min<DWORD>(outSize, static_cast<DWORD>(descriptor.size()));
  std::memcpy(outBuffer, descriptor.data(), copied);
  if (bytesReturned) *bytesReturned = copied;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
