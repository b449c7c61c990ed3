/*
 * Implements setup API device enumeration over the machine's device table. SetupDiGetClassDevsW
 * copies the matching nodes into a heap DeviceSet, whose address is the handle, and records it in
 * a global live set. Enumeration, property reads and destruction look the handle up in that set
 * under its mutex before touching it. DevInst values are table positions plus one, so
 * CM_Get_Device_IDW rereads the table and indexes it directly, without a set.
 */
#include "platform/devices/setup_api.h"

#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <set>

#include "platform/core/last_error.h"
#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/tracing/event_trace.h"

namespace Platform {
namespace {

struct DeviceSet {
  // The nodes are copies, so writing the table later does not change a set that is already open.
  std::vector<DeviceNode> nodes;
  std::vector<DEVINST> ids;  // position of each node in the table, plus one
};

// Live sets, so a stale or foreign handle fails instead of being dereferenced.
struct DeviceSets {
  std::mutex mutex;
  std::set<DeviceSet*> live;
};

DeviceSets& Sets() {
  static auto* sets = new DeviceSets;  // outlives static destructors
  return *sets;
}

// Recomputed on each call, so it follows whatever the current system root is.
std::filesystem::path TableFile() { return MachineFolder("os") / "devices.json"; }

std::string FormatGuid(const GUID& g) {
  char text[39];
  // The text is 38 characters (two braces, 32 hex digits, four dashes) plus the NUL, in upper-case
  // hex.
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(std::wstring_view(text).substr(0, prefix.size()), prefix);
}

// The node a set's entry stands for, or null with the last error set.
const DeviceNode* NodeOf(HDEVINFO handle, const SP_DEVINFO_DATA* data) {
  auto* set = reinterpret_cast<DeviceSet*>(handle);
  auto& sets = Sets();
  std::lock_guard lock(sets.mutex);
  if (!sets.live.count(set)) return SetLastError(ERROR_INVALID_HANDLE), nullptr;
  if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
  // DevInst is looked up among this set's ids, so a value from another set works only if this set
  // holds the same table node.
  for (std::size_t i = 0; i < set->ids.size(); ++i)
    if (set->ids[i] == data->DevInst) return &set->nodes[i];
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

BOOL Answer(DEVPROPTYPE kind, const void* value, DWORD size, DEVPROPTYPE* type, PBYTE buffer, DWORD bufferSize,
            PDWORD requiredSize) {
  // The size and type are reported even when the copy fails, so a first call with a null buffer
  // tells the caller how much room to give.
  if (requiredSize) *requiredSize = size;
  if (type) *type = kind;
  if (!buffer || bufferSize < size) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, value, size);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace

bool ReadDeviceTable(std::vector<DeviceNode>& nodes) {
  Json::Value root;
  const MachineFileRead file = ReadMachineJson(TableFile(), root);
  // A missing file is not an error: it means the machine has no devices.
  if (file == MachineFileRead::Missing) {
    nodes.clear();
    return true;
  }
  // Entries are collected in a local vector, so on any error the caller's `nodes` is left
  // untouched and one bad entry rejects the whole table.
  std::vector<DeviceNode> read;
  bool ok = file == MachineFileRead::Read && root["Devices"].isArray();
  for (Json::ArrayIndex i = 0; ok && i < root["Devices"].size(); ++i) {
    const Json::Value& value = root["Devices"][i];
    ok = value.isObject() && value["InstanceId"].isString() && value["ClassGuid"].isString();
    DeviceNode node;
    // Because of `ok &&`, ParseGuid runs only when ClassGuid was checked to be a string.
    ok = ok && EventTrace::ParseGuid(value["ClassGuid"].asString(), node.classGuid);
    if (!ok) break;
    node.instanceId = FromUtf8(value["InstanceId"].asString());
    if (value.isMember("ContainerId")) {
      GUID id{};
      ok = value["ContainerId"].isString() && EventTrace::ParseGuid(value["ContainerId"].asString(), id);
      node.containerId = id;
    }
    // Both optional strings are handled alike: absent leaves the member empty, and present but not
    // a string makes the table invalid.
    for (auto [name, member] : {std::pair{"FriendlyName", &node.friendlyName},
                                std::pair{"BusReportedDeviceDesc", &node.busReportedDescription}}) {
      if (!value.isMember(name)) continue;
      ok = ok && value[name].isString();
      if (ok) *member = FromUtf8(value[name].asString());
    }
    if (value.isMember("LastArrival")) {
      ok = ok && value["LastArrival"].isUInt64();
      if (ok) node.lastArrival = value["LastArrival"].asUInt64();
    }
    if (ok) read.push_back(std::move(node));
  }
  if (!ok) return Fail(ERROR_INVALID_DATA);
  nodes = std::move(read);
  return true;
}

void WriteDeviceTable(const std::vector<DeviceNode>& nodes) {
  Json::Value root(Json::objectValue);
  Json::Value& list = root["Devices"] = Json::Value(Json::arrayValue);
  for (const auto& node : nodes) {
    Json::Value value(Json::objectValue);
    value["InstanceId"] = ToUtf8(node.instanceId);
    value["ClassGuid"] = FormatGuid(node.classGuid);
    // The checks test whether each optional is present, not its value, so a LastArrival of 0 is
    // still written and read back.
    if (node.containerId) value["ContainerId"] = FormatGuid(*node.containerId);
    if (node.friendlyName) value["FriendlyName"] = ToUtf8(*node.friendlyName);
    if (node.busReportedDescription) value["BusReportedDeviceDesc"] = ToUtf8(*node.busReportedDescription);
    if (node.lastArrival) value["LastArrival"] = Json::UInt64(*node.lastArrival);
    list.append(value);
  }
  WriteMachineJson(TableFile(), root);
}

}  // namespace Platform

using namespace Platform;

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND, DWORD flags) {
  // A null class is accepted only together with DIGCF_ALLCLASSES, the one flag this function
  // reads.
  if (!classGuid && !(flags & DIGCF_ALLCLASSES)) return SetLastError(ERROR_INVALID_PARAMETER), INVALID_DEVINFO_HANDLE;
  std::vector<DeviceNode> nodes;
  if (!ReadDeviceTable(nodes)) return INVALID_DEVINFO_HANDLE;
  auto set = std::make_unique<DeviceSet>();
  // The enumerator must be followed by a backslash: "USB" matches "USB\..." but not "USBSTOR\...".
  const std::wstring prefix = enumerator ? std::wstring(enumerator) + L"\\" : std::wstring();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!(flags & DIGCF_ALLCLASSES) && !(nodes[i].classGuid == *classGuid)) continue;
    if (!prefix.empty() && !StartsWithNoCase(nodes[i].instanceId, prefix)) continue;
    set->nodes.push_back(nodes[i]);
    // Ids keep the table position, so filtering leaves gaps: if only the third of three nodes
    // matches, the set holds one node with DevInst 3.
    set->ids.push_back(static_cast<DEVINST>(i + 1));
  }
  auto& sets = Sets();
  std::lock_guard lock(sets.mutex);
  // The set is registered under the lock before unique_ptr gives up ownership, so the handle
  // returned is already live.
  sets.live.insert(set.get());
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<HDEVINFO>(set.release());
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD index, PSP_DEVINFO_DATA data) {
  auto* set = reinterpret_cast<DeviceSet*>(handle);
  auto& sets = Sets();
  std::lock_guard lock(sets.mutex);
  if (!sets.live.count(set)) return Fail(ERROR_INVALID_HANDLE);
  // cbSize must equal sizeof(SP_DEVINFO_DATA) exactly.
  if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
  if (index >= set->nodes.size()) return Fail(ERROR_NO_MORE_ITEMS);
  data->ClassGuid = set->nodes[index].classGuid;
  data->DevInst = set->ids[index];
  data->Reserved = 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
  auto* set = reinterpret_cast<DeviceSet*>(handle);
  auto& sets = Sets();
  std::lock_guard lock(sets.mutex);
  // erase finds nothing for an unknown or already destroyed handle, so a second destroy fails
  // instead of freeing the set twice.
  if (sets.live.erase(set) == 0) return Fail(ERROR_INVALID_HANDLE);
  delete set;
  return TRUE;
}

BOOL SetupDiGetDevicePropertyW(HDEVINFO set, PSP_DEVINFO_DATA data, const DEVPROPKEY* key, DEVPROPTYPE* type,
                               PBYTE buffer, DWORD bufferSize, PDWORD requiredSize, DWORD flags) {
  // Flags must be zero. A null buffer is allowed only with a size of zero, which makes the call a
  // size query.
  if (!key || flags != 0 || (!buffer && bufferSize != 0)) return Fail(ERROR_INVALID_PARAMETER);
  const DeviceNode* found = NodeOf(set, data);
  if (!found) return FALSE;
  const DeviceNode node = *found;
  auto same = [&](const DEVPROPKEY& other) { return key->fmtid == other.fmtid && key->pid == other.pid; };
  auto text = [&](const std::optional<std::wstring>& value) {
    if (!value) return Fail(ERROR_NOT_FOUND);
    const std::wstring copy = *value;
    // The size is in bytes and includes the terminator: "Disk" needs (4 + 1) * sizeof(WCHAR),
    // which is 20 bytes where wchar_t is 4 bytes.
    return Answer(DEVPROP_TYPE_STRING, copy.c_str(), static_cast<DWORD>((copy.size() + 1) * sizeof(WCHAR)), type,
                  buffer, bufferSize, requiredSize);
  };
  if (same(DEVPKEY_Device_ContainerId)) {
    if (!node.containerId) return Fail(ERROR_NOT_FOUND);
    return Answer(DEVPROP_TYPE_GUID, &*node.containerId, sizeof(GUID), type, buffer, bufferSize, requiredSize);
  }
  if (same(DEVPKEY_Device_LastArrivalDate)) {
    if (!node.lastArrival) return Fail(ERROR_NOT_FOUND);
    // The stored number is split into its low and high 32 bits to fill FILETIME's two fields.
    FILETIME time{static_cast<DWORD>(*node.lastArrival), static_cast<DWORD>(*node.lastArrival >> 32)};
    return Answer(DEVPROP_TYPE_FILETIME, &time, sizeof(time), type, buffer, bufferSize, requiredSize);
  }
  if (same(DEVPKEY_Device_FriendlyName)) return text(node.friendlyName);
  if (same(DEVPKEY_Device_BusReportedDeviceDesc)) return text(node.busReportedDescription);
  return Fail(ERROR_NOT_FOUND);
}

CONFIGRET CM_Get_Device_IDW(DEVINST node, LPWSTR buffer, ULONG length, ULONG) {
  if (!buffer) return CR_INVALID_POINTER;
  std::vector<DeviceNode> nodes;
  // The table is read again on every call, and DevInst 0 or anything past the last node is
  // rejected.
  if (!ReadDeviceTable(nodes) || node == 0 || node > nodes.size()) return CR_INVALID_DEVNODE;
  const std::wstring& id = nodes[node - 1].instanceId;
  // `length` must leave room for the NUL: an id of 10 characters needs at least 11.
  if (length <= id.size()) return CR_BUFFER_SMALL;
  std::wmemcpy(buffer, id.c_str(), id.size() + 1);
  return CR_SUCCESS;
}
