// The configured confirmation application: any file, whose embedded manifest
// is found among its notes and parsed as XML.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "fuzz/fuzz_target.h"
#include "platform/core/system_root.h"
#include "service/yoc_app_checker.h"

TARVEX_FUZZ_TARGET(yoc_app_manifest) {
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("yoc_app_manifest." + std::to_string(::getpid()) + ".exe");
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                 static_cast<std::streamsize>(size));
  try {
    const auto status = Velqa::Tarvex::YocAppChecker().Check(Platform::ToWindowsPath(file));
    FUZZ_CHECK(status == Velqa::Tarvex::YocAppStatus::Valid || status == Velqa::Tarvex::YocAppStatus::InvalidManifest,
               "a regular file that is neither valid nor of an invalid manifest");
  } catch (const std::system_error&) {  // no ELF image: not a module
  }
  return 0;
}
