/*
 * Wraps Win32 process calls: starting a program, waiting for it or ending it, adjusting privileges
 * on the own token, and reading other processes' image paths, command lines and ancestors.
 * Failures become std::system_error in the Win32 category through ThrowSystemError. The exceptions
 * are OpenProcess, which hands back the last error, and GetProcessCommandLine, which answers
 * "<unknown>". QueryImageName and OwnExecutablePath share GrowPathBuffer, so both retry with
 * growing buffers before failing. VisitParentProcesses builds a ProcessInfo for each ancestor it
 * finds in one snapshot.
 */
#include "common/process_helper.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <algorithm>
#include <cwchar>
#include <exception>
#include <system_error>

#include "common/anonymization.h"
#include "common/data_folders.h"
#include "common/string_utils.h"
#include "platform/files/module.h"
#include "platform/security/privilege.h"
#include "platform/processes/process.h"
#include "platform/security/token.h"
#include "platform/processes/toolhelp.h"

namespace Velqa {
namespace {

constexpr DWORD kFirstPathSize = 260;
constexpr DWORD kLongestPath = 32767;

[[noreturn]] void ThrowSystemError(DWORD code, const std::string& text) {
  throw std::system_error(static_cast<int>(code), Platform::Win32Category(), text);
}

// Buffer sizes for paths: 260, doubled while below 32768, then 32767 once.
void GrowPathBuffer(DWORD& size) {
  if (size >= kLongestPath) ThrowSystemError(ERROR_FILENAME_EXCED_RANGE, "Process path exceeds Windows maximum path length");
  // Sizes run 260, 520, 1040, 2080, 4160, 8320, 16640, then 32767, because 33280 is not below
  // 32768. The call after that throws.
  size = 2 * size < 32768 ? 2 * size : kLongestPath;
}

// The image path of an open process; other errors than a short buffer throw `failure`.
std::wstring QueryImageName(HANDLE process, const char* failure) {
  DWORD capacity = kFirstPathSize;
  for (;;) {
    std::wstring buffer(capacity, L'\0');
    DWORD size = capacity;
    if (QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) {
      // On success the size holds the characters written, without the terminator, so this drops
      // the unused padding.
      buffer.resize(size);
      return buffer;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER) ThrowSystemError(error, failure);
    GrowPathBuffer(capacity);
  }
}

std::wstring OwnExecutablePath() {
  DWORD capacity = kFirstPathSize;
  for (;;) {
    std::wstring buffer(capacity, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), capacity);
    if (length == 0) ThrowSystemError(GetLastError(), "Failed to get the correct path");
    // A result filling the whole buffer together with ERROR_INSUFFICIENT_BUFFER means truncation,
    // so only that case retries larger. The min keeps the resize within the buffer.
    if (length < capacity || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(std::min(length, capacity));
      return buffer;
    }
    GrowPathBuffer(capacity);
  }
}

std::wstring FileNameOf(const std::wstring& path) {
  // Both separators count. A path without one is itself the file name.
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Starts the program with "\"<file name>\" <arguments>"; both handles are the caller's.
bool Create(const std::wstring& path, const std::wstring& arguments, DWORD creationFlags, PROCESS_INFORMATION& info) {
  // The full path goes in as the application name, while the command line starts with only the
  // quoted file name. For example, "C:\t\a.exe" with "-x" gives "\"a.exe\" -x". The line is a
  // mutable string because CreateProcessW may write into it.
  std::wstring commandLine = fmt::format(L"\"{}\" {}", FileNameOf(path), arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  info = {};
  return CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, creationFlags, nullptr, nullptr,
                        &startup, &info) != FALSE;
}

}  // namespace

bool ProcessHelper::SetPrivilege(const std::vector<std::wstring>& names, DWORD attributes) {
  Scoped<HANDLE> token(nullptr, CloseHandleDeleter);
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.Get()))
    ThrowSystemError(GetLastError(), "OpenProcessToken failed");
  // Starts true, so an empty list answers true. Any privilege whose previous state comes back
  // empty makes the answer false.
  bool changed = true;
  for (const auto& name : names) {
    TOKEN_PRIVILEGES wanted{};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Attributes = attributes;
    if (!LookupPrivilegeValueW(nullptr, name.c_str(), &wanted.Privileges[0].Luid))
      ThrowSystemError(GetLastError(), "LookupPrivilegeValue failed");
    TOKEN_PRIVILEGES previous{};
    DWORD length = 0;
    static_assert(sizeof(previous) == 16);
    // The buffer size passed is that of a one-entry TOKEN_PRIVILEGES, which the static_assert pins
    // at 16 bytes.
    if (!AdjustTokenPrivileges(*token.Get(), FALSE, &wanted, sizeof(previous), &previous, &length))
      ThrowSystemError(GetLastError(), "AdjustTokenPrivileges failed");
    // AdjustTokenPrivileges reports a privilege the token lacks by succeeding with this last
    // error, so the check is needed after success.
    if (GetLastError() == ERROR_NOT_ALL_ASSIGNED)
      ThrowSystemError(ERROR_NOT_ALL_ASSIGNED, "The token does not have the specified privilege.");
    changed = changed && previous.PrivilegeCount != 0;
  }
  return changed;
}

DWORD ProcessHelper::StartProcess(const std::wstring& path, const std::wstring& arguments, DWORD creationFlags) {
  PROCESS_INFORMATION info;
  if (!Create(path, arguments, creationFlags, info))
    ThrowSystemError(GetLastError(), fmt::format("Can't create new process {}", PathToUtf8(path)));
  // Both handles are closed at once. Only the id is returned, and the process keeps running.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return info.dwProcessId;
}

DWORD ProcessHelper::RunProcessAndWait(const std::wstring& path, const std::wstring& arguments, DWORD creationFlags,
                                       const std::uint32_t& seconds) {
  PROCESS_INFORMATION info;
  const bool created = Create(path, arguments, creationFlags, info);
  // The error is read before the holders are built, so it reflects the failed creation. The
  // holders own both handles on every path, including the throws below.
  const DWORD createError = GetLastError();
  WinHandle thread(info.hThread, CloseHandleDeleter);
  WinHandle process(info.hProcess, CloseHandleDeleter);
  if (!created) ThrowSystemError(createError, fmt::format("Can't create new process {}", PathToUtf8(path)));
  // In 64 bits: seconds times 1000 does not fit 32 bits beyond 49 days; longer
  // limits wait as long as a finite wait can.
  const auto milliseconds = static_cast<DWORD>(std::min<std::uint64_t>(std::uint64_t{seconds} * 1000, INFINITE - 1));
  const DWORD waited = WaitForSingleObject(process.Get(), milliseconds);
  if (waited != WAIT_OBJECT_0) {
    // A time-out leaves no error of its own; its code is WAIT_TIMEOUT, never 0.
    const DWORD error = waited == WAIT_TIMEOUT ? WAIT_TIMEOUT : GetLastError();
    ThrowSystemError(error, fmt::format("Can't wait of process ending {}", PathToUtf8(path)));
  }
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(process.Get(), &exitCode))
    ThrowSystemError(GetLastError(), fmt::format("Can't get exit code for process {}", PathToUtf8(path)));
  return exitCode;
}

DWORD ProcessHelper::KillProcess(DWORD processId, DWORD milliseconds) {
  WinHandle process(::OpenProcess(SYNCHRONIZE | PROCESS_SET_INFORMATION | PROCESS_TERMINATE, FALSE, processId),
                    CloseHandleDeleter);
  // The killed process gets exit code 0. Termination does not wait, so the wait below tells
  // whether the process actually ended.
  if (!process.Get() || !TerminateProcess(process.Get(), 0)) ThrowSystemError(GetLastError(), "Can't kill process.");
  switch (WaitForSingleObject(process.Get(), milliseconds)) {
    case WAIT_OBJECT_0: return 0;
    case WAIT_TIMEOUT: return WAIT_TIMEOUT;
    // Any other result, such as WAIT_FAILED, throws.
    default: ThrowSystemError(GetLastError(), "Can't kill process.");
  }
}

std::wstring ProcessHelper::GetProcessImagePath(DWORD processId) {
  const auto process = OpenProcess(PROCESS_QUERY_INFORMATION, false, processId);
  // The holder from OpenProcess closes the handle when this returns. The last error it restored is
  // the one reported here.
  if (!process->Get()) ThrowSystemError(GetLastError(), "Failed to open process for version query");
  return QueryImageName(process->Get(), "Failed to get process image name");
}

std::shared_ptr<WinHandle> ProcessHelper::OpenProcess(DWORD desiredAccess, bool inheritHandle, DWORD processId) {
  HANDLE handle = ::OpenProcess(desiredAccess, inheritHandle ? TRUE : FALSE, processId);
  // The error is saved before the allocation and restored after it, so callers can still read why
  // the open failed.
  const DWORD error = GetLastError();
  auto holder = std::make_shared<WinHandle>(handle, CloseHandleDeleter);
  SetLastError(error);
  return holder;
}

ProcessInfo::ProcessInfo(DWORD processId) : m_pid(processId) {
  if (processId == GetCurrentProcessId()) {
    // The own path needs no handle, since it comes from the module file name. Other processes need
    // only limited query access.
    m_path = OwnExecutablePath();
  } else {
    WinHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId), CloseHandleDeleter);
    if (!process.Get()) ThrowSystemError(GetLastError(), "Failed to open process");
    m_path = QueryImageName(process.Get(), "Failed to open process");
  }
  // Cuts the path at its first NUL, dropping anything after an embedded terminator.
  m_path.resize(std::wcslen(m_path.c_str()));
}

std::string ProcessInfo::GetPathUtf8() const { return WideToUtf8(m_path); }

bool VisitParentProcesses(DWORD processId, int maxDepth, std::function<bool(const std::string&, DWORD)> visitor) {
  WinHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0), CloseHandleDeleter);
  if (snapshot.Get() == INVALID_HANDLE_VALUE) ThrowSystemError(GetLastError(), "Can't get snapshot of all processes");
  bool result = false;
  DWORD current = processId;
  // A maxDepth of 0 or less visits nothing and answers false. Each level rescans the snapshot from
  // its start to find the current id.
  for (int level = 0; !result && level < maxDepth && current != 0; ++level) {
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    if (!Process32FirstW(snapshot.Get(), &entry))
      ThrowSystemError(GetLastError(), "Can't get first process from snapshot");
    while (entry.th32ProcessID != current) {
      // An id missing from the snapshot throws with code 0, the starting process included.
      if (!Process32NextW(snapshot.Get(), &entry))
        ThrowSystemError(0, "Can't find parent for process: " + std::to_string(current));
    }
    current = entry.th32ParentProcessID;
    if (current == 0) break;
    std::string path;
    try {
      path = ProcessInfo(current).GetPathUtf8();
    } catch (const std::system_error&) {
      // An ancestor whose path cannot be read is still visited, with an empty path.
      path.clear();
    }
    result = visitor(path, current);
  }
  return result;
}

std::string GetProcessCommandLine(DWORD processId) {
  constexpr const char* kUnknown = "<unknown>";
  WinHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId), CloseHandleDeleter);
  std::wstring line;
  // A failed open, a failed read and an empty line all answer "<unknown>".
  if (!process.Get() || !Platform::GetProcessCommandLine(process.Get(), line) || line.empty()) return kUnknown;
  try {
    std::string text = WideToUtf8(line);
    std::replace(text.begin(), text.end(), '"', '\'');
    return AnonymizePath(text);
  } catch (const std::exception&) {
    return kUnknown;
  }
}

std::wstring ExtractExecutablePath(const std::wstring& commandLine) {
  if (commandLine.empty()) return {};
  std::wstring text = commandLine;
  // "\"C:\a b\x.exe\" -y" gives "C:\a b\x.exe". Without a closing quote, only the opening one is
  // dropped: "\"C:\a b" gives "C:\a".
  if (text.front() == L'"') {
    const size_t close = text.find(L'"', 1);
    if (close != std::wstring::npos) return text.substr(1, close - 1);
    text.erase(0, 1);
  }
  // Only a space ends an unquoted program name, not a tab: "x.exe -y" gives "x.exe".
  const size_t blank = text.find(L' ');
  if (blank != std::wstring::npos) text.resize(blank);
  return text;
}

}  // namespace Velqa
