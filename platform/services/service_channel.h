#pragma once
// Messages between the service manager's parts (caller, supervisor, service
// process): one JSON object per datagram of a SOCK_SEQPACKET socket.

#include <json/value.h>

#include <string>

#include "platform/core/win_types.h"

namespace Platform::ServiceChannel {

// The variable that tells a service process which descriptor leads to its supervisor.
inline constexpr char kEnvironmentName[] = "TARVEX_SERVICE_CHANNEL";
// How long the manager waits for a service to take its start or answer a control.
inline constexpr int kServiceTimeoutMs = 30000;

bool Send(int fd, const Json::Value& message);
// False on end of stream, error or when `timeoutMs` (-1: none) passes; errno tells which.
bool Receive(int fd, Json::Value& message, int timeoutMs = -1);

// Hands {"Control", "EventType", ...} to the running service of `key` and
// returns its handler's answer or the Win32 error of the delivery.
DWORD DeliverControlRequest(const std::string& key, const Json::Value& request);

}  // namespace Platform::ServiceChannel
