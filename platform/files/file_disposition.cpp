/*
 * Maps SetFileInformationByHandle onto the handle object's delete mark, checking the handle, then
 * the class, then the buffer, each failing with its own error.
 */
#include "platform/files/file_disposition.h"

BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS informationClass, LPVOID information,
                                DWORD bufferSize) {
  auto object = Platform::LookupHandle(file);
  if (!object) return FALSE;
  if (informationClass != FileDispositionInfo) return Platform::Fail(ERROR_NOT_SUPPORTED);
  if (!information || bufferSize < sizeof(FILE_DISPOSITION_INFO)) return Platform::Fail(ERROR_INVALID_PARAMETER);
  return object->SetDeleteDisposition(static_cast<const FILE_DISPOSITION_INFO*>(information)->DeleteFile != 0);
}
