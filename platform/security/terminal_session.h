#pragma once
// Terminal sessions of the emulated machine, from the file "os/sessions.json"
// under the system root:
//   {"ConsoleSession": 1,
//    "Sessions": [{"Id": 0, "Station": "Services", "State": 4},
//                 {"Id": 1, "Station": "Console", "State": 0, "User": "alice", "Uid": 1001}]}
// "State" is a WTS_CONNECTSTATE_CLASS value; "User" names the logged-on account,
// a host account or, with "Uid", an account of the emulated machine only.
// Without the file the machine has session 0 and an empty console session 1.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/win_types.h"

enum WTS_CONNECTSTATE_CLASS {
  WTSActive,
  WTSConnected,
  WTSConnectQuery,
  WTSShadow,
  WTSDisconnected,
  WTSIdle,
  WTSListen,
  WTSReset,
  WTSDown,
  WTSInit,
};

struct WTS_SESSION_INFOW {
  DWORD SessionId;
  LPWSTR pWinStationName;
  WTS_CONNECTSTATE_CLASS State;
};
using PWTS_SESSION_INFOW = WTS_SESSION_INFOW*;

inline const HANDLE WTS_CURRENT_SERVER_HANDLE = nullptr;

// 0xFFFFFFFF when no session is attached to the console.
DWORD WTSGetActiveConsoleSessionId();
// The primary token of the session's user. Only the local system account may
// ask (ERROR_PRIVILEGE_NOT_HELD); a session without a user gives ERROR_NO_TOKEN.
BOOL WTSQueryUserToken(ULONG sessionId, PHANDLE token);
// The list is one block; free it with WTSFreeMemory.
BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOW* sessions,
                           DWORD* count);
void WTSFreeMemory(PVOID memory);

namespace Platform {

struct TerminalSession {
  DWORD id = 0;
  std::wstring station;
  WTS_CONNECTSTATE_CLASS state = WTSDisconnected;
  std::wstring user;                 // empty: nobody is logged on
  std::optional<std::uint32_t> uid;  // for accounts the host does not know
};

struct SessionTable {
  DWORD consoleSession = 0xFFFFFFFF;
  std::vector<TerminalSession> sessions;
};

// False with ERROR_INVALID_DATA when the file is malformed.
bool ReadSessionTable(SessionTable& table);
// For tests and operators: replaces the machine's sessions.
void WriteSessionTable(const SessionTable& table);
// The name of a session's account with that host user id; empty when none.
std::wstring SessionAccountName(std::uint32_t uid);

}  // namespace Platform
