/*
 * Checks the action, then the file choice, and answers a close with 0 before any path is looked
 * at. After that only the path's existence decides the result, and the file's contents are never
 * read.
 */
#include "platform/security/authenticode.h"

#include "platform/files/file.h"
#include "platform/files/file_info.h"

LONG WinVerifyTrust(HWND /*window*/, GUID* action, LPVOID data) {
  auto* trust = static_cast<WINTRUST_DATA*>(data);
  if (!action || !(*action == WINTRUST_ACTION_GENERIC_VERIFY_V2)) return TRUST_E_PROVIDER_UNKNOWN;
  if (!trust || trust->dwUnionChoice != WTD_CHOICE_FILE || !trust->pFile)
    return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  if (trust->dwStateAction == WTD_STATEACTION_CLOSE) return 0;
  const LPCWSTR path = trust->pFile->pcwszFilePath;
  // Any failure of GetFileAttributesW, not only a missing file, is reported as file-not-found.
  if (!path || GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  return TRUST_E_NOSIGNATURE;
}
