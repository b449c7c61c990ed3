#pragma once
// The parts of a device-arrival broadcast the system events service acts on.

#include <cstdint>
#include <string>

namespace Velqa {

struct DeviceBroadcast {
  enum class Type { Other, Volume, DeviceInterface };
  Type type = Type::Other;
  std::uint32_t unitMask = 0;   // Volume: bit 0 is A:
  std::wstring interfaceName;   // DeviceInterface
};

// `data` starts with a DEV_BROADCAST_HDR whose size covers the whole
// broadcast; nothing past that size is read, and a name without its NUL ends
// there. A broadcast too short for its type reads as Other.
DeviceBroadcast ReadDeviceBroadcast(const void* data);

}  // namespace Velqa
