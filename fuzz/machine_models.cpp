// The machine files the real-time module writes and the platform reads back:
// the file-protection filter, the Security Center products and the early-launch
// drivers. Whatever the file holds, reading never fails loudly, and a filter
// that is not switched on refuses nothing.

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_target.h"
#include "platform/core/system_root.h"
#include "platform/elam/early_launch.h"
#include "platform/files/file_protection.h"
#include "platform/testing/temp_root.h"
#include "platform/wsc/security_center.h"

TARVEX_FUZZ_TARGET(machine_models) {
  static Platform::Testing::TempSystemRoot root;
  const std::string content(Fuzz::Text(data, size));
  for (const char* file : {"fileprotection/filter.json", "wsc/products.json", "elam/drivers.json"}) {
    const auto path = root.Path() / file;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  const auto filter = Platform::FileProtection::ReadFilter();
  for (const char* target : {"drive_c/Guarded/file.txt", "drive_c", "drive_c/x/../y"}) {
    const bool denied = Platform::FileProtection::DeniesChange(root.Path() / target);
    FUZZ_CHECK(filter.enabled || !denied, "a filter that is off refuses a change");
  }
  Platform::SecurityCenter::Products();
  Platform::EarlyLaunch::InstalledDrivers();
  return 0;
}
