#include "cli/run_uninstaller.h"

#include <string>

#include "common/data_folders.h"
#include "common/logging.h"
#include "platform/core/text.h"
#include "platform/processes/process.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

}  // namespace

DWORD RunUninstaller(IProcessHelper& processHelper) {
  const std::wstring path = GetModuleDirectory(nullptr) + kUninstallerFileName;
  const std::wstring arguments = kUninstallerArguments;
  Logging::Log(g_log, Logging::LogSeverity::Information, "Running uninstaller <{} {}>", Platform::ToUtf8(path),
               Platform::ToUtf8(arguments));
  // The program is named by its path and the arguments are split by the process
  // layer's rules: no shell ever sees them.
  return processHelper.StartProcess(path, arguments, CREATE_NO_WINDOW);
}

}  // namespace Velqa::Tarvex
