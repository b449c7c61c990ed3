/*
 * Keeps the emulated machine's terminal sessions in a JSON machine file and answers the WTS calls
 * from it. Each call reads the file again; nothing is cached between calls. A missing file yields
 * a fixed default table, and a malformed one fails with ERROR_INVALID_DATA. WTSQueryUserToken
 * turns a session's user into a token through a stored uid or a host lookup of the name.
 * SessionAccountName lets account naming elsewhere prefer the names that sessions give.
 */
#include "platform/security/terminal_session.h"

#include <json/json.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>

#include "platform/core/last_error.h"
#include "platform/core/machine_file.h"
#include "platform/core/memory.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/security/token.h"

namespace Platform {
namespace {

std::filesystem::path TableFile() { return MachineFolder("os") / "sessions.json"; }

SessionTable DefaultTable() {
  SessionTable table;
  table.consoleSession = 1;
  // Session 0 has no user, and neither does the console session, so WTSQueryUserToken gives
  // ERROR_NO_TOKEN for both.
  table.sessions = {{0, L"Services", WTSDisconnected, L"", std::nullopt},
                    {1, L"Console", WTSConnected, L"", std::nullopt}};
  return table;
}

bool ParseSession(const Json::Value& value, TerminalSession& session) {
  // State may not exceed WTSInit, the last enumerator, so every value that is read stays inside
  // the enum.
  if (!value.isObject() || !value["Id"].isUInt() || !value["Station"].isString() || !value["State"].isUInt() ||
      value["State"].asUInt() > WTSInit)
    return false;
  session.id = value["Id"].asUInt();
  session.station = FromUtf8(value["Station"].asString());
  session.state = static_cast<WTS_CONNECTSTATE_CLASS>(value["State"].asUInt());
  // User and Uid are optional, but when present with the wrong JSON type the whole session is
  // rejected.
  if (value.isMember("User")) {
    if (!value["User"].isString()) return false;
    session.user = FromUtf8(value["User"].asString());
  }
  if (value.isMember("Uid")) {
    if (!value["Uid"].isUInt()) return false;
    session.uid = value["Uid"].asUInt();
  }
  return true;
}

std::optional<std::uint32_t> HostUid(const std::wstring& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(ToUtf8(name).c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return std::nullopt;
  return found->pw_uid;
}

}  // namespace

bool ReadSessionTable(SessionTable& table) {
  Json::Value root;
  const MachineFileRead file = ReadMachineJson(TableFile(), root);
  // Only a missing file means defaults; a file that exists but cannot be read is treated as
  // malformed below.
  if (file == MachineFileRead::Missing) {
    table = DefaultTable();
    return true;
  }
  SessionTable read;
  bool ok = file == MachineFileRead::Read && root["Sessions"].isArray();
  // ConsoleSession is optional; when absent, read keeps 0xFFFFFFFF, which
  // WTSGetActiveConsoleSessionId then reports.
  if (ok && root.isMember("ConsoleSession")) {
    ok = root["ConsoleSession"].isUInt();
    if (ok) read.consoleSession = root["ConsoleSession"].asUInt();
  }
  // The loop stops at the first bad session, and the partly filled table is dropped below.
  for (Json::ArrayIndex i = 0; ok && i < root["Sessions"].size(); ++i) {
    TerminalSession session;
    ok = ParseSession(root["Sessions"][i], session);
    read.sessions.push_back(std::move(session));
  }
  if (!ok) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  // The caller's table is replaced only on success, so a failed read leaves it untouched.
  table = std::move(read);
  return true;
}

void WriteSessionTable(const SessionTable& table) {
  Json::Value root(Json::objectValue);
  root["ConsoleSession"] = table.consoleSession;
  Json::Value& sessions = root["Sessions"] = Json::Value(Json::arrayValue);
  for (const auto& session : table.sessions) {
    Json::Value value(Json::objectValue);
    value["Id"] = session.id;
    value["Station"] = ToUtf8(session.station);
    value["State"] = static_cast<unsigned>(session.state);
    // Empty users and absent uids are left out, matching the optional members that ParseSession
    // accepts.
    if (!session.user.empty()) value["User"] = ToUtf8(session.user);
    if (session.uid) value["Uid"] = *session.uid;
    sessions.append(value);
  }
  WriteMachineJson(TableFile(), root);
}

std::wstring SessionAccountName(std::uint32_t uid) {
  SessionTable table;
  // A read failure gives an empty name, so AccountNameForUid falls back to the host's password
  // database.
  if (!ReadSessionTable(table)) return {};
  for (const auto& session : table.sessions)
    if (session.uid == uid && !session.user.empty()) return session.user;
  return {};
}

}  // namespace Platform

using namespace Platform;

DWORD WTSGetActiveConsoleSessionId() {
  SessionTable table;
  // A malformed table reads as no console session.
  return ReadSessionTable(table) ? table.consoleSession : 0xFFFFFFFF;
}

BOOL WTSQueryUserToken(ULONG sessionId, PHANDLE token) {
  if (!token) return Fail(ERROR_INVALID_PARAMETER);
  // Only a process whose token has uid 0 may ask.
  if (ProcessToken()->uid != 0) return Fail(ERROR_PRIVILEGE_NOT_HELD);
  SessionTable table;
  if (!ReadSessionTable(table)) return FALSE;
  for (const auto& session : table.sessions) {
    if (session.id != sessionId) continue;
    // The first session with the id decides: without a user, the break leads to ERROR_NO_TOKEN.
    if (session.user.empty()) break;
    // A stored uid wins; otherwise the name must be a host account.
    const auto uid = session.uid ? session.uid : HostUid(session.user);
    if (!uid) return Fail(ERROR_NONE_MAPPED);
    HANDLE handle = OpenTokenHandle(MakeUserToken(*uid, sessionId), TOKEN_ALL_ACCESS);
    if (!handle) return FALSE;
    *token = handle;
    return TRUE;
  }
  // No user is logged on in that session (or there is no such session).
  return Fail(ERROR_NO_TOKEN);
}

BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOW* sessions,
                           DWORD* count) {
  if (server != WTS_CURRENT_SERVER_HANDLE) return Fail(ERROR_INVALID_HANDLE);
  if (reserved != 0 || version != 1 || !sessions || !count) return Fail(ERROR_INVALID_PARAMETER);
  SessionTable table;
  if (!ReadSessionTable(table)) return FALSE;
  // One block: the records, then their station names.
  size_t size = table.sessions.size() * sizeof(WTS_SESSION_INFOW);
  // Two sessions named "Services" and "Console" add 9 + 8 wide characters after the two records.
  for (const auto& session : table.sessions) size += (session.station.size() + 1) * sizeof(wchar_t);
  // LPTR zeroes the block, and every string lives inside it, so one WTSFreeMemory releases the
  // whole list.
  auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, size));
  if (!block) return FALSE;
  auto* records = reinterpret_cast<WTS_SESSION_INFOW*>(block);
  auto* names = reinterpret_cast<wchar_t*>(block + table.sessions.size() * sizeof(WTS_SESSION_INFOW));
  for (size_t i = 0; i < table.sessions.size(); ++i) {
    const auto& session = table.sessions[i];
    std::wmemcpy(names, session.station.c_str(), session.station.size() + 1);
    records[i] = {session.id, names, session.state};
    // Advances past the null just written, so the next station name follows at once.
    names += session.station.size() + 1;
  }
  *sessions = records;
  *count = static_cast<DWORD>(table.sessions.size());
  return TRUE;
}

void WTSFreeMemory(PVOID memory) { LocalFree(memory); }
