/*
 * Reads the install command's switches and writes settings to the configuration store. A setting
 * is written only when a switch asks for it, so a plain install leaves both settings as they were.
 */
#include "cli/install_options.h"

#include <optional>
#include <string>

#include "common/json_storage.h"
#include "common/product_settings.h"
#include "common/string_utils.h"

namespace Velqa::Tarvex {

void SetSelfProtection(bool on) { GetConfigStorage().Set("SelfProtection", on ? "on" : "off"); }

void ParseInstallOptions(int argc, wchar_t** argv) {
  bool selfProtection = IsSelfProtectionEnabled();
  std::wstring tempFolder;
  // Index 2 skips the program path and the command name.
  for (int i = 2; i < argc; ++i) {
    const std::wstring argument = argv[i];
    if (argument == L"/no-SelfProtect") {
      selfProtection = false;
    } else if (argument == L"/TempFolder" && i + 1 < argc) {
      // A "/TempFolder" with no value after it is ignored.
      tempFolder = argv[++i];
    }
  }
  if (!selfProtection) SetSelfProtection(false);
  if (!tempFolder.empty()) {
    // Example: "D:\tmp" becomes "D:\tmp\vqtvx\"; a trailing slash of either kind is kept as it is.
    if (tempFolder.back() != L'\\' && tempFolder.back() != L'/') tempFolder += L'\\';
    GetConfigStorage().Set("ProgramDataTemp", WideToUtf8(tempFolder + L"vqtvx\\"));
  }
}

}  // namespace Velqa::Tarvex
