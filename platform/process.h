#pragma once
// Processes. A process handle is a pidfd: it stays bound to the one process
// even after its id is reused, it becomes readable when the process ends, and
// pidfd_getfd lets a holder with PROCESS_DUP_HANDLE take a descriptor out of it.

#include <memory>

#include "platform/handles.h"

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

// Fails with ERROR_INVALID_PARAMETER for id 0 or a process that is gone, and
// with ERROR_ACCESS_DENIED when a caller other than root asks for more than
// query and wait rights on another user's process.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
DWORD GetProcessId(HANDLE process);

namespace Platform {

class ProcessObject : public HandleObject {
 public:
  ProcessObject(int pidfd, DWORD pid, DWORD access) : HandleObject(pidfd), m_pid(pid), m_access(access) {}

  DWORD Pid() const { return m_pid; }
  int PidFd() const { return Fd(); }
  DWORD Access() const { return m_access; }
  bool HasAccess(DWORD rights) const { return (m_access & rights) == rights; }
  // True once the process has ended (its pidfd is readable).
  bool HasExited() const;

  // Signalled when the process ends.
  DWORD Wait(DWORD milliseconds) override;

 private:
  DWORD m_pid;
  DWORD m_access;
};

// The process behind a handle; GetCurrentProcess() gives this process with all
// rights. Null with ERROR_INVALID_HANDLE set for anything else.
std::shared_ptr<ProcessObject> LookupProcess(HANDLE process);

}  // namespace Platform
