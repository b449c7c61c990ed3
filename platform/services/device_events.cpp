// Device arrivals of the machine, delivered to the services registered for them.

#include <cstddef>
#include <cstring>
#include <filesystem>

#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/services/device_notification.h"
#include "platform/services/service_channel.h"
#include "platform/services/service_database.h"
#include "platform/tracing/event_trace.h"

namespace Platform {

// Empty for a non-object or any Type other than volume or device interface; a volume takes only
// UnitMask and leaves the other fields zero.
std::vector<unsigned char> DeviceBroadcastBytes(const GUID& classGuid, const Json::Value& broadcast) {
  std::vector<unsigned char> bytes;
  if (!broadcast.isObject()) return bytes;
  const DWORD type = broadcast["Type"].isUInt() ? broadcast["Type"].asUInt() : 0;
  if (type == DBT_DEVTYP_VOLUME) {
    DEV_BROADCAST_VOLUME volume{};
    volume.dbcv_size = sizeof(volume);
    volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
    volume.dbcv_unitmask = broadcast["UnitMask"].isUInt() ? broadcast["UnitMask"].asUInt() : 0;
    bytes.resize(sizeof(volume));
    std::memcpy(bytes.data(), &volume, sizeof(volume));
  } else if (type == DBT_DEVTYP_DEVICEINTERFACE) {
    const std::wstring name = FromUtf8(broadcast["Name"].isString() ? broadcast["Name"].asString() : std::string());
    constexpr std::size_t nameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    // The size counts the header up to dbcc_name plus the name and its terminator, so dbcc_size
    // matches the bytes the handler can read.
    const std::size_t size = nameOffset + (name.size() + 1) * sizeof(WCHAR);
    DEV_BROADCAST_DEVICEINTERFACE_W head{};
    head.dbcc_size = static_cast<DWORD>(size);
    head.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    head.dbcc_classguid = classGuid;
    // For a short name the padded struct can exceed the computed size, and the larger keeps the
    // buffer one whole struct; only the header before dbcc_name is copied from head, with the name
    // after it.
    bytes.resize(std::max(size, sizeof(head)));
    std::memcpy(bytes.data(), &head, nameOffset);
    std::memcpy(bytes.data() + nameOffset, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  }
  return bytes;
}

int BroadcastDeviceEvent(const GUID& classGuid, DWORD eventType, const Json::Value& broadcast) {
  namespace fs = std::filesystem;
  int reached = 0;
  std::error_code ec;
  // A missing folder sets ec and ends the loop, so nothing is sent and 0 is returned.
  for (const auto& entry : fs::directory_iterator(MachineFolder("run/services"), ec)) {
    if (entry.path().extension() != ".devices") continue;
    Json::Value registrations;
    if (ReadMachineJson(entry.path(), registrations) != MachineFileRead::Read) continue;
    Json::Value registered;
    // The registration's own class text is sent, not the caller's GUID; a file without the class
    // is skipped.
    for (const auto& text : registrations["Classes"]) {
      GUID registeredClass{};
      if (text.isString() && EventTrace::ParseGuid(text.asString(), registeredClass) && registeredClass == classGuid)
        registered = text;
    }
    if (registered.isNull()) continue;
    Json::Value request(Json::objectValue);
    request["Control"] = SERVICE_CONTROL_DEVICEEVENT;
    request["EventType"] = eventType;
    request["Class"] = registered;
    request["Broadcast"] = broadcast;
    // The file's stem is the service key; only deliveries answered with NO_ERROR are counted.
    if (ServiceChannel::DeliverControlRequest(entry.path().stem().string(), request) == NO_ERROR) ++reached;
  }
  return reached;
}

}  // namespace Platform
