#pragma once
// The IP Helper's IPv4 TCP connection table, read from the host's
// /proc/net/tcp, and the deletion of a connection of the calling process.

#include <sys/socket.h>

#include "platform/core/win_errors.h"
#include "platform/core/win_types.h"

inline constexpr DWORD MIB_TCP_STATE_CLOSED = 1;
inline constexpr DWORD MIB_TCP_STATE_LISTEN = 2;
inline constexpr DWORD MIB_TCP_STATE_SYN_SENT = 3;
inline constexpr DWORD MIB_TCP_STATE_SYN_RCVD = 4;
inline constexpr DWORD MIB_TCP_STATE_ESTAB = 5;
inline constexpr DWORD MIB_TCP_STATE_FIN_WAIT1 = 6;
inline constexpr DWORD MIB_TCP_STATE_FIN_WAIT2 = 7;
inline constexpr DWORD MIB_TCP_STATE_CLOSE_WAIT = 8;
inline constexpr DWORD MIB_TCP_STATE_CLOSING = 9;
inline constexpr DWORD MIB_TCP_STATE_LAST_ACK = 10;
inline constexpr DWORD MIB_TCP_STATE_TIME_WAIT = 11;
inline constexpr DWORD MIB_TCP_STATE_DELETE_TCB = 12;

// Addresses and ports in network byte order, a port in the low 16 bits.
struct MIB_TCPROW {
  DWORD dwState;
  DWORD dwLocalAddr;
  DWORD dwLocalPort;
  DWORD dwRemoteAddr;
  DWORD dwRemotePort;
};
using PMIB_TCPROW = MIB_TCPROW*;

struct MIB_TCPTABLE {
  DWORD dwNumEntries;
  MIB_TCPROW table[1];
};
using PMIB_TCPTABLE = MIB_TCPTABLE*;

enum TCP_TABLE_CLASS {
  TCP_TABLE_BASIC_LISTENER,
  TCP_TABLE_BASIC_CONNECTIONS,
  TCP_TABLE_BASIC_ALL,
};

// AF_INET with the three basic classes only (else ERROR_INVALID_PARAMETER).
// ERROR_INSUFFICIENT_BUFFER with the needed size in *size when the buffer is short.
DWORD GetExtendedTcpTable(PVOID table, PDWORD size, BOOL order, ULONG af, TCP_TABLE_CLASS tableClass,
                          ULONG reserved);
// Only MIB_TCP_STATE_DELETE_TCB: the calling process's socket of that connection is
// shut down (NO_ERROR); another process's connection gives ERROR_ACCESS_DENIED, an
// unknown one ERROR_NOT_FOUND.
DWORD SetTcpEntry(PMIB_TCPROW row);
