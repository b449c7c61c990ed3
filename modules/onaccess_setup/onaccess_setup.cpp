// onaccess_setup.exe: the real-time module's setup tool. Only
//   onaccess_setup.exe install /drivers-path="..." /client-path="..."
// is known: it journals the call, removes "repair-needed" from the module's data
// folder and exits 0; anything else exits 87.

#include <filesystem>
#include <string>
#include <vector>

#include <json/value.h>

#include "modules/onaccess/client.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/processes/exit_code.h"

namespace {

constexpr int kBadArguments = 87;

bool TakeValue(const std::string& argument, const std::string& prefix, std::string& value) {
  if (argument.rfind(prefix, 0) != 0) return false;
  value = argument.substr(prefix.size());
  return !value.empty();
}

int Run(const std::vector<std::string>& args) {
  std::string drivers, client;
  if (args.size() != 3 || args[0] != "install" || !TakeValue(args[1], "/drivers-path=", drivers) ||
      !TakeValue(args[2], "/client-path=", client))
    return kBadArguments;
  Json::Value line;
  line["setup"] = "install";
  line["driversPath"] = drivers;
  line["clientPath"] = client;
  Onaccess::Journal(line);
  std::filesystem::path folder;
  Platform::ToHostPath(Platform::FromUtf8(Onaccess::DataFolder()), folder);
  std::error_code ec;
  std::filesystem::remove(folder / "repair-needed", ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int code = kBadArguments;
  try {
    code = Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (...) {
    code = 1359;
  }
  Platform::RecordExitCode(static_cast<DWORD>(code));
  return code;
}
