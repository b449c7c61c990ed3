#pragma once
// The access list of a named file or folder, over its owner and mode bits.
// Reading reports an entry for the owner (from the owner bits) and one for
// Authenticated Users (from the bits of everyone else). Writing sets the
// owner bits from what the list grants the owner, and read access for every
// other account from what it grants Authenticated Users, Everyone or Users;
// no other account ever gets write access. Entries that folders and files
// inherit become the folder's default access list, so files created in it
// later get the same read access; existing sub-folders and files get it too.

#include "platform/security/security_descriptor.h"

using SECURITY_INFORMATION = DWORD;

inline constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x00000001;
inline constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x00000002;
inline constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x00000004;
inline constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x00000008;
inline constexpr SECURITY_INFORMATION UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000;
inline constexpr SECURITY_INFORMATION PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;

enum SE_OBJECT_TYPE {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT,
  SE_SERVICE,
  SE_PRINTER,
  SE_REGISTRY_KEY,
};

// Files and folders only (else ERROR_INVALID_PARAMETER); owner and DACL only
// (a SACL: ERROR_PRIVILEGE_NOT_HELD). The descriptor, owner and list live in
// one block that the caller frees with LocalFree. Returns the Win32 error.
DWORD GetNamedSecurityInfoW(LPCWSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo,
                            PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                            PSECURITY_DESCRIPTOR* securityDescriptor);

// Files and folders, DACL only (the protection flags are accepted: nothing is
// inherited from a parent here). A null DACL grants everyone read access.
// Returns the Win32 error.
DWORD SetNamedSecurityInfoW(LPWSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo,
                            PSID owner, PSID group, PACL dacl, PACL sacl);
