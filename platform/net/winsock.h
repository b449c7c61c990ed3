#pragma once
// The socket library's start and release. Name resolution is the host's own
// getaddrinfo, which needs no start; the count only mirrors Windows' pairing.

#include <netdb.h>

#include "platform/core/win_types.h"

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
};
using LPWSADATA = WSADATA*;

inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;

// 0 on success; versions below 2.0 are not supported.
int WSAStartup(WORD versionRequested, LPWSADATA data);
// 0, or SOCKET_ERROR (-1) without a matching start.
int WSACleanup();
