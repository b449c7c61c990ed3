#pragma once
// Processes. A process handle is a pidfd: it stays bound to the one process
// even after its id is reused, it becomes readable when the process ends, and
// pidfd_getfd lets a holder with PROCESS_DUP_HANDLE take a descriptor out of it.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/handles.h"

inline constexpr DWORD PROCESS_TERMINATE = 0x0001;
inline constexpr DWORD PROCESS_CREATE_THREAD = 0x0002;
inline constexpr DWORD PROCESS_VM_OPERATION = 0x0008;
inline constexpr DWORD PROCESS_VM_READ = 0x0010;
inline constexpr DWORD PROCESS_VM_WRITE = 0x0020;
inline constexpr DWORD PROCESS_DUP_HANDLE = 0x0040;
inline constexpr DWORD PROCESS_CREATE_PROCESS = 0x0080;
inline constexpr DWORD PROCESS_SET_QUOTA = 0x0100;
inline constexpr DWORD PROCESS_SET_INFORMATION = 0x0200;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD PROCESS_SUSPEND_RESUME = 0x0800;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr DWORD PROCESS_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF;

inline constexpr DWORD STILL_ACTIVE = 259;

inline constexpr DWORD DEBUG_PROCESS = 0x00000001;
inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;
inline constexpr DWORD DETACHED_PROCESS = 0x00000008;
inline constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
inline constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

inline constexpr DWORD PROCESS_NAME_NATIVE = 0x00000001;

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// Fails with ERROR_INVALID_PARAMETER for id 0 or a process that is gone, and
// with ERROR_ACCESS_DENIED when a caller other than root asks for more than
// query and wait rights on another user's process.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
DWORD GetProcessId(HANDLE process);

// Runs the program at `applicationName` (a Windows path; without it, the first
// argument of the command line) with the command line split by the Windows
// rules: never through a shell and never searched for. The child inherits the
// standard streams only. A different environment block and CREATE_SUSPENDED are
// not supported (ERROR_INVALID_PARAMETER).
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);
// CreateProcessW as the user of a primary token (TOKEN_QUERY, TOKEN_DUPLICATE and
// TOKEN_ASSIGN_PRIMARY; an impersonation token gives ERROR_BAD_TOKEN_TYPE). Only
// root starts programs for another account (else ERROR_PRIVILEGE_NOT_HELD).
BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                          LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                          BOOL inheritHandles, DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                          LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation);
// STILL_ACTIVE while the process runs. A program of ours leaves its full 32-bit
// code; otherwise a child's 8-bit exit status, a code given to TerminateProcess,
// or for a crash the Windows exception code. The exit code of a process that is
// neither our child nor a program of ours cannot be known: ERROR_ACCESS_DENIED.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
// Fails with ERROR_ACCESS_DENIED once the process has ended, as on Windows.
BOOL TerminateProcess(HANDLE process, UINT exitCode);
// The Windows path of the program; the size is in characters, the terminator
// included on entry and excluded on return (ERROR_INSUFFICIENT_BUFFER when short).
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR exeName, PDWORD size);
// Both sizes (SIZE_T)-1 give memory back; other sizes are accepted and change nothing.
BOOL SetProcessWorkingSetSize(HANDLE process, SIZE_T minimumSize, SIZE_T maximumSize);

namespace Platform {

class ProcessObject : public HandleObject {
 public:
  ProcessObject(int pidfd, DWORD pid, DWORD access);

  DWORD Pid() const { return m_pid; }
  int PidFd() const { return Fd(); }
  DWORD Access() const { return m_access; }
  bool HasAccess(DWORD rights) const { return (m_access & rights) == rights; }
  // Clock ticks since boot at which the process started: with the id, it names
  // one process for good. 0 when it could not be read.
  std::uint64_t StartTime() const { return m_startTime; }
  // The host path of the program, read when the handle was made; empty when
  // it could not be read.
  const std::string& ImagePath() const { return m_imagePath; }
  // The host user the process ran as when the handle was made (0 when unknown).
  std::uint32_t Uid() const { return m_uid; }
  // True once the process has ended (its pidfd is readable).
  bool HasExited() const;

  // Signalled when the process ends.
  DWORD Wait(DWORD milliseconds) override;

 private:
  DWORD m_pid;
  DWORD m_access;
  std::uint64_t m_startTime = 0;
  std::string m_imagePath;
  std::uint32_t m_uid = 0;
};

// The process behind a handle; GetCurrentProcess() gives this process with all
// rights. Null with ERROR_INVALID_HANDLE set for anything else.
std::shared_ptr<ProcessObject> LookupProcess(HANDLE process);

// The command line of another process in Windows form (arguments quoted by the
// rules the splitting undoes). Needs PROCESS_QUERY_INFORMATION and
// PROCESS_VM_READ; false with the last error set otherwise.
bool GetProcessCommandLine(HANDLE process, std::wstring& commandLine);

}  // namespace Platform
