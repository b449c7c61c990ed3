/*
 * Runs the "check" command. It first requires the system's wintrust.dll to offer the export for
 * SHA-2 catalogs, then loads the install configuration from the program's folder. A missing
 * configuration passes. One that does not parse or validate answers ERROR_INVALID_DATA. Failures
 * raised as exceptions are printed and turned into a code.
 */
#include "cli/check_command.h"

#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/data_folders.h"
#include "common/logging.h"
#include "common/os_info.h"
#include "platform/core/last_error.h"
#include "platform/files/module.h"
#include "service/install_configurator.h"

namespace Velqa::Tarvex::TvxCmdCommands {
namespace {

const Logging::Logger g_log("Tarvex");

constexpr int kMissingSha2Support = 40005;

// Only the system's own wintrust.dll counts, never one planted beside the program.
bool HasSha2CatalogSupport() {
  const std::wstring path = JoinPath(g_osInfo.GetSystemDirectory(), L"wintrust.dll");
  // Loaded by full system path with the search limited to System32.
  HMODULE wintrust = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!wintrust) return false;
  // The presence of this export alone decides support; the module is freed right after.
  const bool supported = GetProcAddress(wintrust, "CryptCATAdminAcquireContext2") != nullptr;
  FreeLibrary(wintrust);
  return supported;
}

}  // namespace

int Check() {
  try {
    if (!HasSha2CatalogSupport()) {
      Logging::LogError(g_log, "SHA2 not supported!");
      return kMissingSha2Support;
    }
    const auto configuration = InstallConfigurator::Load(GetModuleDirectory(nullptr));
    // No configuration file is nothing to check, so it passes.
    if (!configuration) return 0;
    // The settings store reads a file it cannot parse as an empty one, which would pass.
    if (!configuration->Parses() || !configuration->Validate()) return static_cast<int>(ERROR_INVALID_DATA);
    return 0;
  } catch (const std::system_error& e) {
    std::cout << "Check command failed. Error: " << e.what() << ", error code: " << e.code().value() << std::endl;
    // A system error answers its own code.
    return e.code().value();
  } catch (const std::exception& e) {
    const DWORD error = GetLastError();
    // Other exceptions answer the thread's last Win32 error, or -1 when it is zero.
    const int code = error ? static_cast<int>(error) : -1;
    std::cout << "Check command failed. Error: " << e.what() << ", last error code: " << code << std::endl;
    return code;
  }
}

}  // namespace Velqa::Tarvex::TvxCmdCommands
