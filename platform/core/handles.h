#pragma once
// Handles: a HANDLE value encodes a real descriptor of the process,
// value = (descriptor + 1) * 4, so no valid handle is 0 or INVALID_HANDLE_VALUE.
// A process-wide table keyed by descriptor holds the kernel object behind it.

#include <memory>

#include "platform/core/last_error.h"

inline constexpr DWORD FILE_TYPE_UNKNOWN = 0x0000;
inline constexpr DWORD FILE_TYPE_DISK = 0x0001;
inline constexpr DWORD FILE_TYPE_CHAR = 0x0002;
inline constexpr DWORD FILE_TYPE_PIPE = 0x0003;

inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
inline constexpr DWORD WAIT_ABANDONED = 0x00000080;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD WAIT_ABANDONED_0 = WAIT_ABANDONED;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

inline constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x00000001;
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 0x00000002;

BOOL CloseHandle(HANDLE handle);
DWORD GetFileType(HANDLE handle);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped);
BOOL FlushFileBuffers(HANDLE file);
// Waits on any waitable object (process, mutex, event, ...): WAIT_OBJECT_0,
// WAIT_ABANDONED, WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Up to MAXIMUM_WAIT_OBJECTS handles. Any: WAIT_OBJECT_0 + the lowest index that
// is signalled. All: the handles are taken one after the other within the time,
// not at one instant. WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

namespace Platform {

// The kernel object behind a handle. Each kind (file, pipe, mutex, process, ...)
// derives and answers the calls that apply to it; the rest fail as Windows does.
class HandleObject {
 public:
  explicit HandleObject(int fd) : m_fd(fd) {}
  virtual ~HandleObject();
  HandleObject(const HandleObject&) = delete;
  HandleObject& operator=(const HandleObject&) = delete;

  int Fd() const { return m_fd; }
  virtual DWORD FileType() const { return FILE_TYPE_UNKNOWN; }
  // Each returns FALSE with the last error set on failure.
  virtual BOOL Read(void* buffer, DWORD size, DWORD* read);
  virtual BOOL Write(const void* buffer, DWORD size, DWORD* written);
  virtual BOOL Flush();
  // Waitable objects override this; the rest fail with ERROR_INVALID_HANDLE.
  virtual DWORD Wait(DWORD milliseconds);
  // A descriptor that polls readable when a wait may pass, or -1; waits over
  // several objects poll the others at short intervals.
  virtual int WaitFd() const { return -1; }
  // Called by CloseHandle before the table lets go of the object.
  virtual void OnClose() {}
  // DuplicateHandle: an object over `fd` (a copy of this descriptor) naming the
  // same kernel object; null for kinds that cannot be duplicated.
  virtual std::shared_ptr<HandleObject> Duplicate(int /*fd*/) const { return nullptr; }
  // The delete disposition of SetFileInformationByHandle; fails with
  // ERROR_INVALID_PARAMETER where it does not apply.
  virtual BOOL SetDeleteDisposition(bool deleteFile);

 private:
  int m_fd;
};

// Takes ownership of the object's descriptor and returns its handle value.
HANDLE RegisterHandle(std::shared_ptr<HandleObject> object);
// The object behind a handle, or null with ERROR_INVALID_HANDLE set.
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle);
template <typename T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  auto object = std::dynamic_pointer_cast<T>(LookupHandle(handle));
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

inline HANDLE HandleFromFd(int fd) {
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(fd + 1) * 4);
}
// -1 for a value that cannot be a handle of ours.
int FdFromHandle(HANDLE handle);

// Raises the process's soft limit of descriptors, and so of handles, to its
// hard limit, as servers do at start; the limit now in force (0 when unknown).
unsigned long RaiseHandleLimit();

}  // namespace Platform
