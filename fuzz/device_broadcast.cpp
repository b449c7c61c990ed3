// The device broadcast a device event hands the service: nothing is read
// past the size its header states.

#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "health/device_broadcast.h"

TARVEX_FUZZ_TARGET(device_broadcast) {
  std::vector<unsigned char> buffer(data, data + size);
  if (buffer.size() < 12) buffer.resize(12);
  // The platform sizes the header to its broadcast; a smaller stated size is kept.
  std::uint32_t stated;
  std::memcpy(&stated, buffer.data(), sizeof(stated));
  stated = std::min<std::uint32_t>(stated, static_cast<std::uint32_t>(buffer.size()));
  std::memcpy(buffer.data(), &stated, sizeof(stated));
  const auto broadcast = Velqa::ReadDeviceBroadcast(buffer.data());
  FUZZ_CHECK(broadcast.interfaceName.size() * sizeof(wchar_t) <= buffer.size(), "a name longer than the broadcast");
  return 0;
}
