/*
 * Runs the client-library commands: the update and the two dumps. Each calls the client and
 * answers its result. An exception is printed and turned into a numeric code instead of leaving
 * the command. The two dumps share one function, which differs only in its message and its call.
 */
#include "cli/client_commands.h"

#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "cli/internal_client.h"
#include "common/json_storage.h"
#include "common/product_settings.h"
#include "platform/core/last_error.h"

namespace Velqa::Tarvex::TvxCmdCommands {
namespace {

// The thread's last Win32 error as the exception is handled, or -1 for none.
int LastSystemError() {
  const DWORD error = GetLastError();
  // Zero means no error was recorded, so -1 keeps the failure from reading as success.
  return error != 0 ? static_cast<int>(error) : -1;
}

int MakeDumpCommand(bool full) {
  // The flag picks both the message and the client call, so the two always match.
  const char* failure = full ? "Make full dump using client-server communication failed. Error: "
                             : "Make dump using client-server communication failed. Error: ";
  try {
    return full ? InternalClient::MakeFullDump() : InternalClient::MakeDump();
  } catch (const std::system_error& e) {
    std::cout << failure << e.what() << ", errorCode: " << e.code().value() << std::endl;
    // A system error answers its own code.
    return e.code().value();
  } catch (const std::exception& e) {
    const int code = LastSystemError();
    // The code returned is the one taken on the line before.
    std::cout << failure << GetLastError() << ", message: " << e.what() << std::endl;
    return code;
  }
}

}  // namespace

int UpdateSdk() {
  try {
    // A stored last URL wins over the configured server.
    const std::string server = GetAppSettingsStorage().Get("Update.LastUrl", GetUpdateServerUrl());
    return InternalClient::UpdateFromSource(server);
  } catch (const std::system_error& e) {
    // Unlike the dump commands, this answers the thread's last error, not the exception's code.
    const int code = LastSystemError();
    std::cout << "System Error: id = " << e.code().value() << "; message = " << e.what() << "\n\n" << std::flush;
    return code;
  } catch (const std::exception& e) {
    const int code = LastSystemError();
    std::cout << "Error: " << e.what() << "\n\n" << std::flush;
    return code;
  }
}

int MakeDump() { return MakeDumpCommand(false); }
int MakeFullDump() { return MakeDumpCommand(true); }

}  // namespace Velqa::Tarvex::TvxCmdCommands
