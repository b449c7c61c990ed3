/*
 * Finds the USB device behind a disk and reads its identity. GetUsbDeviceInfo normalizes the
 * storage descriptor's vendor, product, revision and serial into hardware-id form.
 * FindDiskContainerId then picks the matching present disk-drive node and returns its container
 * id, and GetUsbDeviceDataForContainer takes the first present USB-enumerated node in that
 * container for VID/PID, name and arrival time. Each search runs quietly first and is repeated
 * with verbose logging only when the caller marks the volume supported and the quiet pass found
 * nothing. Every device-info list opened is destroyed before returning.
 */
#include "health/usb_devices.h"

#include <cctype>
#include <cstring>
#include <functional>
#include <vector>

#include "common/checked_math.h"
#include "common/guid_formatter.h"
#include "common/logging.h"
#include "platform/core/last_error.h"
#include "platform/core/win_errors.h"
#include "platform/devices/setup_api.h"

namespace Velqa {
namespace {

const Logging::Logger g_log("Tarvex");
constexpr ULONG kDeviceIdLength = 200;

// Information lines only when the search runs verbosely.
std::function<void(std::string)> VerboseLog(bool verbose) {
  return [verbose](const std::string& text) {
    if (verbose) Logging::Log(g_log, Logging::LogSeverity::Information, text);
  };
}

// Sets ok to false and returns empty when CM_Get_Device_IDW fails, for example on an id longer
// than the 200-character buffer. Callers skip such nodes.
std::wstring DeviceId(DEVINST node, bool& ok) {
  wchar_t buffer[kDeviceIdLength] = {};
  const CONFIGRET status = CM_Get_Device_IDW(node, buffer, kDeviceIdLength, 0);
  ok = status == CR_SUCCESS;
  if (!ok) Logging::LogWarning(g_log, "CM_Get_Device_ID failed. Status: {}", status);
  return ok ? std::wstring(buffer) : std::wstring();
}

// Returns the zero GUID when the property can't be read. Callers treat that as "no container".
GUID ContainerIdOf(HDEVINFO set, SP_DEVINFO_DATA& device) {
  GUID id{};
  DEVPROPTYPE type = 0;
  if (!SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_ContainerId, &type, reinterpret_cast<PBYTE>(&id),
                                 sizeof(id), nullptr, 0))
    id = GUID{};
  return id;
}

// Plain substring search for prefix+value, so "VEN_V" is also found inside "VEN_VX".
bool Contains(const std::wstring& id, const std::wstring& prefix, const std::wstring& value) {
  return id.find(prefix + value) != std::wstring::npos;
}

std::string GuidText(const GUID& id) { return fmt::format("{}", id); }

// The first call only sizes the property. It must fail with ERROR_INSUFFICIENT_BUFFER and report
// at least one wchar_t, otherwise the result is empty. Dividing the size by sizeof(wchar_t) and
// subtracting 1 drops the terminating NUL: "My Stick" is 18 bytes, which gives 8 characters.
std::wstring GetDeviceStringProperty(HDEVINFO set, SP_DEVINFO_DATA& device, const DEVPROPKEY& key) {
  DEVPROPTYPE type = 0;
  DWORD size = 0;
  if (SetupDiGetDevicePropertyW(set, &device, &key, &type, nullptr, 0, &size, 0) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER || size < sizeof(wchar_t))
    return {};
  std::vector<BYTE> buffer(size);
  if (!SetupDiGetDevicePropertyW(set, &device, &key, &type, buffer.data(), size, &size, 0)) return {};
  const std::size_t count = size / sizeof(wchar_t) - 1;
  std::wstring text(count, L'\0');
  std::memcpy(text.data(), buffer.data(), count * sizeof(wchar_t));
  return text;
}

}  // namespace

// Converts 100-ns FILETIME ticks to whole Unix seconds. The division keeps any 64-bit tick count
// within int64 range before the subtraction, and results before 1970 come out negative.
DateTime FileTimeToDateTime(std::uint32_t low, std::uint32_t high) {
  const std::uint64_t value = (static_cast<std::uint64_t>(high) << 32) | low;
  DateTime time;
  time.seconds = CheckedSubtract(static_cast<std::int64_t>(value / 10000000), std::int64_t{11644473600});
  return time;
}

// Trims only spaces, upper-cases byte by byte and turns inner spaces into '_': "Flash Disk" gives
// "FLASH_DISK". An all-space text gives an empty string.
std::wstring NormalizeHardwareIdPart(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(' ');
  std::wstring result;
  for (char c : text.substr(first, last - first + 1)) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    result.push_back(c == ' ' ? L'_' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
  }
  return result;
}

// The end is searched from the prefix position. '&' is tried first, then '\', then the end of the
// id. An empty value between prefix and separator gives an empty string.
std::wstring ExtractIdValue(const std::wstring& instanceId, const std::wstring& prefix) {
  const auto at = instanceId.find(prefix);
  if (at == std::wstring::npos) return {};
  const auto start = at + prefix.size();
  auto end = instanceId.find(L'&', at);
  if (end == std::wstring::npos) end = instanceId.find(L'\\', at);
  if (end == std::wstring::npos) end = instanceId.size();
  return end > start ? instanceId.substr(start, end - start) : std::wstring();
}

GUID FindDiskContainerId(const std::wstring& vendor, const std::wstring& product, const std::wstring& revision,
                         const std::wstring& serialNumber, bool verbose) {
  const auto log = VerboseLog(verbose);
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_DISKDRIVE, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_DEVINFO_HANDLE) {
    Logging::LogWarning(g_log, "SetupDiGetClassDevs failed. LastError: {}", GetLastError());
    return {};
  }
  if (verbose)
    Logging::Log(g_log, Logging::LogSeverity::Information,
                 "Searching for containerID. Vendor: {}, Product: {}, Revision: {}, Serial: {}", vendor, product,
                 revision, serialNumber);
  // candidate follows each vendor/product match until a revision match is seen. From then on only
  // later revision matches replace it, and a serial match, or an empty serial, stops the search.
  SP_DEVINFO_DATA candidate{};
  bool haveCandidate = false;
  bool revisionMatched = false;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  DWORD index = 0;
  for (; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    bool ok = false;
    const std::wstring id = DeviceId(device.DevInst, ok);
    if (!ok) continue;
    if (verbose) Logging::Log(g_log, Logging::LogSeverity::Information, "Got diskdrive device: {}", id);
    if (!Contains(id, L"VEN_", vendor) || !Contains(id, L"PROD_", product)) continue;
    if (!revisionMatched) candidate = device, haveCandidate = true;
    if (!Contains(id, L"REV_", revision)) continue;
    candidate = device, haveCandidate = revisionMatched = true;
    if (serialNumber.empty() || Contains(id, L"\\", serialNumber)) break;
  }
  // When the loop ended without a break, the last error is the enumeration's own.
  // ERROR_NO_MORE_ITEMS is the normal end of the list and is not logged.
  const DWORD error = GetLastError();
  if (!haveCandidate || !(candidate.DevInst == device.DevInst)) {
    if (error != ERROR_SUCCESS && error != ERROR_NO_MORE_ITEMS)
      Logging::LogWarning(g_log, "SetupDiEnumDeviceInfo failed. LastError: {}", error);
  }
  GUID id{};
  if (haveCandidate) id = ContainerIdOf(set, candidate);
  SetupDiDestroyDeviceInfoList(set);
  return id;
}

UsbDeviceInfo GetUsbDeviceDataForContainer(const GUID& containerId, bool verbose) {
  // Only Data1 and Data2 are checked, so any GUID with both zero is treated as absent.
  if (containerId.Data1 == 0 && containerId.Data2 == 0) {
    if (verbose)
      Logging::Log(g_log, Logging::LogSeverity::Information,
                   "Skip looking for usb device data because no invalid containerId. GUID: {}", GuidText(containerId));
    return {};
  }
  // Enumerates present devices of every class under the "USB" enumerator, the tree that holds
  // VID_/PID_ instance ids.
  HDEVINFO set = SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  if (set == INVALID_DEVINFO_HANDLE) {
    Logging::LogWarning(g_log, "SetupDiGetClassDevs failed. LastError: {}", GetLastError());
    return {};
  }
  if (verbose)
    Logging::Log(g_log, Logging::LogSeverity::Information, "Getting usb device data for GUID: {}",
                 GuidText(containerId));
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  std::wstring instanceId;
  bool found = false;
  // found is tested before the next SetupDiEnumDeviceInfo call, so device and instanceId still
  // hold the matching node after the loop.
  for (DWORD index = 0; !found && SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    bool ok = false;
    instanceId = DeviceId(device.DevInst, ok);
    if (!ok) continue;
    if (verbose) Logging::Log(g_log, Logging::LogSeverity::Information, "Got usb device: {}", instanceId);
    found = ContainerIdOf(set, device) == containerId;
  }
  UsbDeviceInfo info;
  if (!found) {
    // This warning is logged whenever no node matched, including a plain miss at the end of the
    // list.
    Logging::LogWarning(g_log, "SetupDiEnumDeviceInfo failed. LastError: {}", GetLastError());
  } else {
    FILETIME arrival{};
    DEVPROPTYPE type = 0;
    if (SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_LastArrivalDate, &type,
                                  reinterpret_cast<PBYTE>(&arrival), sizeof(arrival), nullptr, 0)) {
      info.lastArrivalTime = FileTimeToDateTime(arrival.dwLowDateTime, arrival.dwHighDateTime);
    }
    // A missing or pre-1970 arrival has no ISO text: the zero time stands for it.
    if (info.lastArrivalTime.seconds < 0) info.lastArrivalTime = DateTime{};
    // The friendly name is used first, with the bus-reported description as the fallback when it
    // is empty.
    info.friendlyName = GetDeviceStringProperty(set, device, DEVPKEY_Device_FriendlyName);
    if (info.friendlyName.empty())
      info.friendlyName = GetDeviceStringProperty(set, device, DEVPKEY_Device_BusReportedDeviceDesc);
    info.vendorId = ExtractIdValue(instanceId, L"VID_");
    info.productId = ExtractIdValue(instanceId, L"PID_");
  }
  SetupDiDestroyDeviceInfoList(set);
  return info;
}

UsbDeviceInfo GetUsbDeviceInfo(const std::string& vendor, const std::string& product, const std::string& revision,
                               const std::string& serialNumber, bool supported) {
  // The texts are normalized so they compare with the VEN_/PROD_/REV_ parts of disk instance ids,
  // e.g. "  Generic " becomes "GENERIC".
  const std::wstring v = NormalizeHardwareIdPart(vendor), p = NormalizeHardwareIdPart(product),
                     r = NormalizeHardwareIdPart(revision), s = NormalizeHardwareIdPart(serialNumber);
  GUID id = FindDiskContainerId(v, p, r, s, false);
  if (id == GUID{} && supported) id = FindDiskContainerId(v, p, r, s, true);
  // Without a disk container there is no USB node to look up, so an empty result is returned with
  // no USB search.
  if (id == GUID{}) return {};
  UsbDeviceInfo usb = GetUsbDeviceDataForContainer(id, false);
  // An empty vendorId marks a failed USB lookup. Only then, and only for supported volumes, is the
  // search repeated with logging.
  if (usb.vendorId.empty() && supported) usb = GetUsbDeviceDataForContainer(id, true);
  return usb;
}

}  // namespace Velqa
