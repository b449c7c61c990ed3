// Stand-in for the product's code-signing probe "acsprobe.exe". Run without
// arguments, it exits 0 where the machine accepts the product's code signing,
// and 577 (ERROR_INVALID_IMAGE_HASH, as when Windows refuses its image) where
// "os/codeintegrity.json" holds "ProductSigningAccepted": false.

#include <json/value.h>

#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"
#include "platform/processes/exit_code.h"

int main() {
  constexpr DWORD kInvalidImageHash = 577;
  Json::Value state;
  const bool read =
      Platform::ReadMachineJson(Platform::MachineFolder("os") / "codeintegrity.json", state) ==
      Platform::MachineFileRead::Read;
  const bool accepted = !read || !state.isMember("ProductSigningAccepted") ||
                        !state["ProductSigningAccepted"].isBool() || state["ProductSigningAccepted"].asBool();
  const DWORD code = accepted ? 0 : kInvalidImageHash;
  Platform::RecordExitCode(code);
  return static_cast<int>(code & 0xFF);
}
