/*
 * Emulates the socket library's start and release as a process-wide count of successful starts,
 * which WSACleanup lowers without going below zero.
 */
#include "platform/net/winsock.h"

#include <atomic>
#include <cstring>

#include "platform/core/last_error.h"

namespace {
std::atomic<int> g_starts{0};
}

int WSAStartup(WORD versionRequested, LPWSADATA data) {
  if (!data) return WSAEFAULT;
  const BYTE major = static_cast<BYTE>(versionRequested & 0xFF);
  std::memset(data, 0, sizeof(*data));
  data->wVersion = 0x0202;
  data->wHighVersion = 0x0202;
  std::strcpy(data->szDescription, "WinSock 2.0");
  std::strcpy(data->szSystemStatus, "Running");
  // The data is filled before this check, so a refused 0x0101 request still sees the offered
  // version.
  if (major < 2) return WSAVERNOTSUPPORTED;
  ++g_starts;
  return 0;
}

int WSACleanup() {
  int starts = g_starts.load();
  while (starts > 0 && !g_starts.compare_exchange_weak(starts, starts - 1)) {
  }
  if (starts > 0) return 0;
  SetLastError(WSANOTINITIALISED);
  return -1;
}
