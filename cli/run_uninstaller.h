#pragma once
// Starts the product's uninstaller program beside the running executable.

#include "common/process_helper.h"
#include "platform/core/win_types.h"

namespace Velqa::Tarvex {

inline constexpr wchar_t kUninstallerFileName[] = L"unins000.exe";
inline constexpr wchar_t kUninstallerArguments[] = L"/VERYSILENT /SUPPRESSMSGBOXES /LOG";

// Starts "unins000.exe" of the executable's folder without a window and
// returns its process id; the program runs on after this process ends.
// Throws std::system_error when it cannot be started.
DWORD RunUninstaller(IProcessHelper& processHelper);

}  // namespace Velqa::Tarvex
