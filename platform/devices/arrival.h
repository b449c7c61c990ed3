#pragma once
// Plugging a volume into the emulated machine, for tests.

#include <vector>

#include "platform/devices/setup_api.h"
#include "platform/files/volume.h"

namespace Platform {

// Adds `drive` (replacing a drive of its letter) and `nodes` to the machine's
// tables, then sends DBT_DEVICEARRIVAL to every service registered for the
// volume interface class: as the volume's interface broadcast, or with
// `unitMask` as a volume broadcast of that mask. How many services took it.
int PlugInVolume(const Drive& drive, const std::vector<DeviceNode>& nodes, bool unitMask = false);

}  // namespace Platform
