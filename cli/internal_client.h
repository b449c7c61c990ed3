#pragma once
// The maintenance commands' client of the running service, over the client
// library. Numeric results are 0 on success, else the library's answer or a
// system error's code; without the library, the load error (126).

#include <cstdint>
#include <memory>
#include <string>

#include "modules/tarvexclient/tarvex_client_sdk.h"

namespace Velqa::InternalClient {

// On 0, `processId` is the started uninstaller's process id.
int Uninstall(const std::string& confirmationParameter, std::uint32_t& processId);
// Connects within 1000 ms and the connection holds.
bool IsServiceReachable();
// Lets the uninstall go on from an untrusted parent process; true when the
// process is trusted already or its level was set.
bool SetUninstallSecurityLevel(std::uint32_t processId);
int MakeDump();
int MakeFullDump();
// 0 when the update succeeded, -1 when it finished with a failure.
int UpdateFromSource(const std::string& source);
// 0 or -1; throws on the way. `client` is replaced when the service hands over
// to its twin instance.
int Update(std::shared_ptr<TarvexSdk::ITvxClient>& client, const std::string& source);
// A newly connected client; throws std::system_error 109 after 120000 ms.
std::shared_ptr<TarvexSdk::ITvxClient> Reconnect();

}  // namespace Velqa::InternalClient
