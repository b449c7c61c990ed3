#pragma once
// The client side of a pipe connection: the connection proof and the token
// handshake, then a Messenger over the connection.

#include <memory>
#include <string>

#include "messaging/messenger.h"
#include "messaging/server.h"

namespace Messaging {

// Opens the pipe, proves this process with a pipe of its own (whose other end
// carries everything the server sends) and answers the server's Hello with
// protocol version "1.0" and `clientSdkVersion`. Throws
// Velqa::last_error_exception when the pipe cannot be opened (its error), the
// server refuses or goes away (1236), or stays silent for `timeoutMs` (1460).
std::shared_ptr<Messenger> ConnectToServer(const std::wstring& pipeName, const std::string& clientSdkVersion,
                                           int timeoutMs = kHandshakeTimeoutMs);

// The same connection as its two channels, for a client that reads only when
// it chooses to.
struct ClientChannels {
  std::shared_ptr<IChannel> reading;
  std::shared_ptr<IChannel> writing;
  HANDLE pipe = nullptr;  // what `writing` writes to, owned by it
};
ClientChannels ConnectChannels(const std::wstring& pipeName, const std::string& clientSdkVersion,
                               int timeoutMs = kHandshakeTimeoutMs);

}  // namespace Messaging
