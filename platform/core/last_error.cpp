/*
 * Keeps a per-thread last-error number behind the Win32 get and set calls, turns errno values into
 * Win32 numbers, and gives those numbers English texts through one lookup table. Failing platform
 * functions usually end in Fail or FailWithErrno, which store the number with SetLastError and
 * return FALSE, so a caller reads the reason with GetLastError on the same thread. Win32Category
 * wraps Win32ErrorText, so a std::error_code built with that category prints the same text as the
 * direct call. The table is built once, on first use, and is only read after that.
 */
#include "platform/core/last_error.h"

#include <cerrno>
#include <unordered_map>

namespace {
// Being thread_local, each thread has its own value, so a failure on one thread never overwrites
// the reason another thread is about to read; every new thread starts at ERROR_SUCCESS.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// A function-local static rather than a namespace-scope map, so the table exists before its first
// use even when another file's static initializer asks for a text, and the language makes its
// one-time construction thread-safe.
const std::unordered_map<DWORD, const char*>& Texts() {
  // Keys are Win32 error numbers and values their texts; a number not listed gets the "Unknown
  // error" text from Win32ErrorText. If a key appeared twice in this list, only its first text
  // would be kept, since building an unordered_map from an initializer list never replaces a key
  // that is already present.
  static const std::unordered_map<DWORD, const char*> texts = {
      {0, "The operation completed successfully."},
      {1, "Incorrect function."},
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {4, "The system cannot open the file."},
      {5, "Access is denied."},
      {6, "The handle is invalid."},
      {8, "Not enough memory resources are available to process this command."},
      {13, "The data is invalid."},
      {14, "Not enough memory resources are available to complete this operation."},
      {15, "The system cannot find the drive specified."},
      {17, "The system cannot move the file to a different disk drive."},
      {18, "There are no more files."},
      {21, "The device is not ready."},
      {24, "The program issued a command but the command length is incorrect."},
      {31, "A device attached to the system is not functioning."},
      {32, "The process cannot access the file because it is being used by another process."},
      {33, "The process cannot access the file because another process has locked a portion of the file."},
      {38, "Reached the end of the file."},
      {39, "The disk is full."},
      {50, "The request is not supported."},
      {53, "The network path was not found."},
      {71, "No more connections can be made to this remote computer at this time because there are already as many connections as the computer can accept."},
      {80, "The file exists."},
      {87, "The parameter is incorrect."},
      {109, "The pipe has been ended."},
      {112, "There is not enough space on the disk."},
      {120, "This function is not supported on this system."},
      {122, "The data area passed to a system call is too small."},
      {123, "The filename, directory name, or volume label syntax is incorrect."},
      {124, "The system call level is not correct."},
      {126, "The specified module could not be found."},
      {127, "The specified procedure could not be found."},
      {145, "The directory is not empty."},
      {160, "One or more arguments are not correct."},
      {161, "The specified path is invalid."},
      {170, "The requested resource is in use."},
      {183, "Cannot create a file when that file already exists."},
      {193, "%1 is not a valid Win32 application."},
      {203, "The system could not find the environment option that was entered."},
      {206, "The filename or extension is too long."},
      {230, "The pipe state is invalid."},
      {231, "All pipe instances are busy."},
      {232, "The pipe is being closed."},
      {233, "No process is on the other end of the pipe."},
      {234, "More data is available."},
      {258, "The wait operation timed out."},
      {259, "No more data is available."},
      {267, "The directory name is invalid."},
      {288, "Attempt to release mutex not owned by caller."},
      {299, "Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
      {303, "The file cannot be opened because it is in the process of being deleted."},
      {347, "The oplock request is denied."},
      {534, "Arithmetic result exceeded 32 bits."},
      {535, "There is a process on other end of the pipe."},
      {536, "Waiting for a process to open the other end of the pipe."},
      {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
      {996, "Overlapped I/O event is not in a signaled state."},
      {997, "Overlapped I/O operation is in progress."},
      {998, "Invalid access to memory location."},
      {1006, "The volume for a file has been externally altered so that the opened file is no longer valid."},
      {1008, "An attempt was made to reference a token that does not exist."},
      {1015, "The registry is corrupted. The structure of one of the files containing registry data is corrupted, or the system's memory image of the file is corrupted, or the file could not be recovered because the alternate copy or log was absent or corrupted."},
      {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
      {1052, "The requested control is not valid for this service."},
      {1053, "The service did not respond to the start or control request in a timely fashion."},
      {1054, "A thread could not be created for the service."},
      {1056, "An instance of the service is already running."},
      {1058, "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."},
      {1060, "The specified service does not exist as an installed service."},
      {1061, "The service cannot accept control messages at this time."},
      {1062, "The service has not been started."},
      {1063, "The service process could not connect to the service controller."},
      {1066, "The service has returned a service-specific error code."},
      {1067, "The process terminated unexpectedly."},
      {1072, "The specified service has been marked for deletion."},
      {1073, "The specified service already exists."},
      {1078, "The name is already in use as either a service name or a service display name."},
      {1083, "The executable program that this service is configured to run in does not implement the service."},
      {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
      {1115, "A system shutdown is in progress."},
      {1150, "The specified program requires a newer version of Windows."},
      {1168, "Element not found."},
      {1223, "The operation was canceled by the user."},
      {1236, "The network connection was aborted by the local system."},
      {1237, "The operation could not be completed. A retry should be performed."},
      {1243, "The specified service does not exist."},
      {1247, "An attempt was made to perform an initialization operation when initialization has already been completed."},
      {1283, "The message being sent exceeds the maximum message size."},
      {1300, "Not all privileges or groups referenced are assigned to the caller."},
      {1309, "An attempt has been made to operate on an impersonation token by a thread that is not currently impersonating a client."},
      {1312, "A specified logon session does not exist. It may already have been terminated."},
      {1313, "A specified privilege does not exist."},
      {1314, "A required privilege is not held by the client."},
      {1332, "No mapping between account names and security IDs was done."},
      {1337, "The security ID structure is invalid."},
      {1349, "The type of the token is inappropriate for its attempted use."},
      {1359, "An internal error occurred."},
      {1392, "The file or directory is corrupted and unreadable."},
      {1460, "This operation returned because the timeout period expired."},
      {1627, "Function failed during execution."},
      {1630, "Data of this type is not supported."},
      {1812, "The specified image file did not contain a resource section."},
      {1813, "The specified resource type cannot be found in the image file."},
      {1814, "The specified resource name cannot be found in the image file."},
      {3010, "The requested operation is successful. Changes will not be effective until the system is rebooted."},
      {3017, "The requested operation failed. A system reboot is required to roll back changes made."},
      {4336, "The message provided exceeds the maximum size allowed for this parameter."},
      {5023, "The group or resource is not in the correct state to perform the requested operation."},
  };
  return texts;
}

// message() casts the int code back to DWORD, so a negative code becomes a large unsigned number:
// -1 turns into 4294967295, which has no entry and yields "Unknown error 4294967295."
class Win32CategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "system"; }
  std::string message(int code) const override { return Platform::Win32ErrorText(static_cast<DWORD>(code)); }
};
}  // namespace

// Both calls touch only the calling thread's slot; storing ERROR_SUCCESS is how a successful call
// clears an older failure, as CreateFileMappingW does.
DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

namespace Platform {

// Several errno values share one Win32 number (EACCES, EPERM, EROFS and EISDIR all give
// ERROR_ACCESS_DENIED), and EIO and every unlisted value give ERROR_GEN_FAILURE, so the mapping
// cannot be reversed.
DWORD Win32ErrorFromErrno(int err, bool missingIsPath) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    // Only ENOENT depends on missingIsPath: true gives ERROR_PATH_NOT_FOUND and false gives
    // ERROR_FILE_NOT_FOUND. ENOTDIR gives ERROR_PATH_NOT_FOUND either way.
    case ENOENT: return missingIsPath ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC: return ERROR_DISK_FULL;
    // Pipe errors split: EPIPE and EAGAIN give ERROR_NO_DATA, while ECONNRESET and ECONNABORTED
    // give ERROR_BROKEN_PIPE, so code that looks for a closed pipe sees either number.
    case EPIPE: return ERROR_NO_DATA;
    case ECONNRESET:
    case ECONNABORTED: return ERROR_BROKEN_PIPE;
    case ENOTCONN: return ERROR_PIPE_NOT_CONNECTED;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EBUSY: return ERROR_BUSY;
    case ETIMEDOUT: return WAIT_TIMEOUT;
    case ESRCH: return ERROR_INVALID_PARAMETER;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EAGAIN: return ERROR_NO_DATA;
    // EINTR ends up as ERROR_OPERATION_ABORTED, so a caller that wants to retry after a signal
    // must test for EINTR before mapping, as KernelRandom does.
    case EINTR: return ERROR_OPERATION_ABORTED;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EIO: return ERROR_GEN_FAILURE;
    default: return ERROR_GEN_FAILURE;
  }
}

// The errno value is passed in, not read here, so the caller must capture it before anything else
// can change errno; WriteMachineFile saves it before removing its temporary file.
BOOL FailWithErrno(int err, bool missingIsPath) {
  SetLastError(Win32ErrorFromErrno(err, missingIsPath));
  return FALSE;
}

// Combined with the comma operator, this ending also serves functions that return pointers or
// sizes, as in "return Fail(...), nullptr;".
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A single static object is built once, thread-safely; std::error_category compares by address, so
// every error_code made with it has an equal category.
const std::error_category& Win32Category() {
  static const Win32CategoryImpl category;
  return category;
}

// An unlisted number yields "Unknown error N." with N in decimal, for example 42 gives "Unknown
// error 42."; neither form ends with a line break.
std::string Win32ErrorText(DWORD error) {
  const auto& texts = Texts();
  if (auto it = texts.find(error); it != texts.end()) return it->second;
  return "Unknown error " + std::to_string(error) + ".";
}

}  // namespace Platform
