#pragma once
// The maintenance commands that reach the running service through the client
// library: the update and the two dumps.

namespace Velqa::Tarvex::TvxCmdCommands {

// Updates from "Update.LastUrl", else "UpdateServerUrl", else the built-in server.
int UpdateSdk();
int MakeDump();
int MakeFullDump();

}  // namespace Velqa::Tarvex::TvxCmdCommands
