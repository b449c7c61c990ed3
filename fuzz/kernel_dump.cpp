// A kernel minidump from the machine's dump folder: the input is the file.
// The summary reads only inside the view; anything else fails with an error.

#include <filesystem>
#include <fstream>

#include "fuzz/fuzz_target.h"
#include "health/kernel_dump.h"
#include "platform/testing/temp_root.h"

TARVEX_FUZZ_TARGET(kernel_dump) {
  static Platform::Testing::TempSystemRoot root;
  std::ofstream(root.DriveC() / "memory.dmp", std::ios::binary | std::ios::trunc) << Fuzz::Text(data, size);
  try {
    Velqa::Health::Kernel::DumpFile dump(L"C:\\memory.dmp");
    const auto summary = dump.Summary();
    FUZZ_CHECK(summary.parseError.empty(), "a parse error in a successful summary");
    for (const auto& name : summary.unloadedDrivers) FUZZ_CHECK(name.size() <= 12, "an unloaded name beyond 12");
    for (const auto& name : summary.loadedDrivers) FUZZ_CHECK(name.size() * 2 <= size, "a name beyond the file");
  } catch (const std::exception&) {
  }
  return 0;
}
