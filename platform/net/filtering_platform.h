#pragma once
// The Windows Filtering Platform of the emulated machine, as far as providers go:
// the providers live in "wfp/providers.json" under the system root, an object
// {"providers": [{"key": "{GUID}", "displayName": "...", "deleteError": N}]},
// which tests fill and read. "deleteError" (optional) is what a deletion of that
// provider answers; the provider then stays. While "wfp/engine-unavailable"
// exists, the engine cannot be opened (EPT_S_NOT_REGISTERED).

#include <string>
#include <vector>

#include "platform/core/handles.h"
#include "platform/core/win_types.h"

inline constexpr UINT32 RPC_C_AUTHN_NONE = 0;
inline constexpr UINT32 RPC_C_AUTHN_WINNT = 10;
inline constexpr UINT32 RPC_C_AUTHN_DEFAULT = 0xFFFFFFFF;
inline constexpr DWORD EPT_S_NOT_REGISTERED = 1753;
inline constexpr DWORD FWP_E_PROVIDER_NOT_FOUND = 0x80320005;

struct FWP_BYTE_BLOB {
  UINT32 size;
  UINT8* data;
};

struct FWPM_DISPLAY_DATA0 {
  wchar_t* name;
  wchar_t* description;
};

struct FWPM_SESSION0 {
  GUID sessionKey;
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags;
  UINT32 txnWaitTimeoutInMSec;
  DWORD processId;
  void* sid;
  wchar_t* username;
  BOOL kernelMode;
};

struct FWPM_PROVIDER0 {
  GUID providerKey;
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags;
  FWP_BYTE_BLOB providerData;
  wchar_t* serviceName;
};

struct FWPM_PROVIDER_ENUM_TEMPLATE0;
struct SEC_WINNT_AUTH_IDENTITY_W;

// Local machine only (a null or empty server name).
DWORD FwpmEngineOpen0(const wchar_t* serverName, UINT32 authnService, SEC_WINNT_AUTH_IDENTITY_W* authIdentity,
                      const FWPM_SESSION0* session, HANDLE* engineHandle);
DWORD FwpmEngineClose0(HANDLE engineHandle);
// The enumeration sees the providers as they were when it was created.
DWORD FwpmProviderCreateEnumHandle0(HANDLE engineHandle, const FWPM_PROVIDER_ENUM_TEMPLATE0* enumTemplate,
                                    HANDLE* enumHandle);
// At most `numEntriesRequested` providers; none at the end. The array is freed
// with FwpmFreeMemory0.
DWORD FwpmProviderEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested, FWPM_PROVIDER0*** entries,
                        UINT32* numEntriesReturned);
DWORD FwpmProviderDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle);
void FwpmFreeMemory0(void** p);
DWORD FwpmProviderDeleteByKey0(HANDLE engineHandle, const GUID* key);

namespace Platform::FilteringPlatform {

struct Provider {
  GUID key{};
  std::wstring displayName;
  DWORD deleteError = 0;
};

// The model's providers in file order; records without a valid key are skipped.
std::vector<Provider> Providers();

}  // namespace Platform::FilteringPlatform
