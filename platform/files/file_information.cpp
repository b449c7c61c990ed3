/*
 * Answers NtQueryInformationFile for the case-sensitivity class alone, reporting flags 0 for any
 * regular file or directory behind the handle.
 */
#include "platform/files/file_information.h"

#include <sys/stat.h>

#include "platform/core/handles.h"

namespace Platform {

NTSTATUS QueryInformationFile(HANDLE file, PIO_STATUS_BLOCK status, PVOID information, ULONG length,
                              FILE_INFORMATION_CLASS informationClass) {
  auto finish = [&](NTSTATUS result, ULONG_PTR written) {
    if (status) {
      status->Status = result;
      status->Information = written;
    }
    return result;
  };
  // Without a status block there is nowhere to report, so this failure skips finish; every later
  // result also fills the block.
  if (!status) return STATUS_INVALID_PARAMETER;
  auto object = LookupHandle(file);
  struct stat info {};
  // The handle is checked before the class, so a bad handle wins over an unsupported class.
  if (!object || ::fstat(object->Fd(), &info) != 0) return finish(STATUS_INVALID_HANDLE, 0);
  if (informationClass != FileCaseSensitiveInformation) return finish(STATUS_INVALID_INFO_CLASS, 0);
  if (!information || length < sizeof(FILE_CASE_SENSITIVE_INFORMATION)) return finish(STATUS_INFO_LENGTH_MISMATCH, 0);
  if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) return finish(STATUS_INVALID_PARAMETER, 0);
  static_cast<FILE_CASE_SENSITIVE_INFORMATION*>(information)->Flags = 0;
  return finish(STATUS_SUCCESS, sizeof(FILE_CASE_SENSITIVE_INFORMATION));
}

}  // namespace Platform
