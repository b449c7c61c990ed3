#pragma once
// Authenticode verification (wintrust's WinVerifyTrust). Nothing on the
// emulated machine carries a signature: a present file answers
// TRUST_E_NOSIGNATURE, a missing one HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).

#include "platform/core/handles.h"
#include "platform/files/special_folder.h"  // HWND

struct WINTRUST_FILE_INFO {
  DWORD cbStruct;
  LPCWSTR pcwszFilePath;
  HANDLE hFile;
  const GUID* pgKnownSubject;
};

struct WINTRUST_DATA {
  DWORD cbStruct;
  LPVOID pPolicyCallbackData;
  LPVOID pSIPClientData;
  DWORD dwUIChoice;
  DWORD fdwRevocationChecks;
  DWORD dwUnionChoice;
  union {
    WINTRUST_FILE_INFO* pFile;
    void* pOther;
  };
  DWORD dwStateAction;
  HANDLE hWVTStateData;
  LPWSTR pwszURLReference;
  DWORD dwProvFlags;
  DWORD dwUIContext;
  void* pSignatureSettings;
};

inline constexpr DWORD WTD_UI_NONE = 2;
inline constexpr DWORD WTD_REVOKE_NONE = 0;
inline constexpr DWORD WTD_REVOKE_WHOLECHAIN = 1;
inline constexpr DWORD WTD_CHOICE_FILE = 1;
inline constexpr DWORD WTD_STATEACTION_IGNORE = 0;
inline constexpr DWORD WTD_STATEACTION_VERIFY = 1;
inline constexpr DWORD WTD_STATEACTION_CLOSE = 2;
inline constexpr LONG TRUST_E_NOSIGNATURE = static_cast<LONG>(0x800B0100);
inline constexpr LONG TRUST_E_PROVIDER_UNKNOWN = static_cast<LONG>(0x800B0001);

// {00AAC56B-CD44-11d0-8CC2-00C04FC295EE}
inline constexpr GUID WINTRUST_ACTION_GENERIC_VERIFY_V2 = {
    0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

// Only WINTRUST_ACTION_GENERIC_VERIFY_V2 over a file path; a close answers 0.
LONG WinVerifyTrust(HWND window, GUID* action, LPVOID data);
