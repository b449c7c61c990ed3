#pragma once
// The "check" command: whether this machine and the install configuration
// beside the program allow an installation.

namespace Velqa::Tarvex::TvxCmdCommands {

// 0 when met; 40005 when the system cannot verify SHA-2 catalogs; 13 when
// "TvxInstall.config" beside the program does not parse or names paths that do
// not resolve; otherwise the code of the failure, which is also printed.
int Check();

}  // namespace Velqa::Tarvex::TvxCmdCommands
