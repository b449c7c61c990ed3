#pragma once
// Security descriptors and access-control lists in their documented binary
// layout: an absolute descriptor, and lists of allow and deny entries for SIDs.
// Objects of the emulated machine apply what a descriptor grants (a pipe's
// socket, for one).

#include <optional>
#include <vector>

#include "platform/security/sid.h"

using PSECURITY_DESCRIPTOR = PVOID;

inline constexpr BYTE ACL_REVISION = 2;
inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;

inline constexpr DWORD NO_INHERITANCE = 0x0;
inline constexpr DWORD OBJECT_INHERIT_ACE = 0x1;
inline constexpr DWORD CONTAINER_INHERIT_ACE = 0x2;
inline constexpr DWORD NO_PROPAGATE_INHERIT_ACE = 0x4;
inline constexpr DWORD INHERIT_ONLY_ACE = 0x8;
inline constexpr DWORD SUB_CONTAINERS_AND_OBJECTS_INHERIT = 0x3;

struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
using PACL = ACL*;

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};

// The SID follows the mask in place of SidStart.
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  DWORD Mask;
  DWORD SidStart;
};
struct ACCESS_DENIED_ACE {
  ACE_HEADER Header;
  DWORD Mask;
  DWORD SidStart;
};

inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr WORD SE_DACL_PRESENT = 0x0004;
inline constexpr WORD SE_DACL_DEFAULTED = 0x0008;

struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
};
inline constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = sizeof(SECURITY_DESCRIPTOR);

enum ACCESS_MODE {
  NOT_USED_ACCESS = 0,
  GRANT_ACCESS,
  SET_ACCESS,
  DENY_ACCESS,
  REVOKE_ACCESS,
  SET_AUDIT_SUCCESS,
  SET_AUDIT_FAILURE,
};

enum MULTIPLE_TRUSTEE_OPERATION { NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_IMPERSONATE };

enum TRUSTEE_FORM {
  TRUSTEE_IS_SID,
  TRUSTEE_IS_NAME,
  TRUSTEE_BAD_FORM,
  TRUSTEE_IS_OBJECTS_AND_SID,
  TRUSTEE_IS_OBJECTS_AND_NAME,
};

enum TRUSTEE_TYPE {
  TRUSTEE_IS_UNKNOWN,
  TRUSTEE_IS_USER,
  TRUSTEE_IS_GROUP,
  TRUSTEE_IS_DOMAIN,
  TRUSTEE_IS_ALIAS,
  TRUSTEE_IS_WELL_KNOWN_GROUP,
  TRUSTEE_IS_DELETED,
  TRUSTEE_IS_INVALID,
  TRUSTEE_IS_COMPUTER,
};

struct TRUSTEE_W {
  TRUSTEE_W* pMultipleTrustee;
  MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
  TRUSTEE_FORM TrusteeForm;
  TRUSTEE_TYPE TrusteeType;
  LPWSTR ptstrName;  // the PSID when TrusteeForm is TRUSTEE_IS_SID
};

struct EXPLICIT_ACCESS_W {
  DWORD grfAccessPermissions;
  ACCESS_MODE grfAccessMode;
  DWORD grfInheritance;
  TRUSTEE_W Trustee;
};
using PEXPLICIT_ACCESS_W = EXPLICIT_ACCESS_W*;

// A new list (free it with LocalFree) of the old one's entries changed by
// `entries`: SET_ACCESS replaces a trustee's entries, GRANT_ACCESS adds to them,
// DENY_ACCESS adds a deny entry, REVOKE_ACCESS drops them; deny entries come
// first. Trustees are SIDs only. Returns the Win32 error, ERROR_SUCCESS on success.
DWORD SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL* newAcl);
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl, BOOL daclDefaulted);

inline constexpr DWORD SDDL_REVISION_1 = 1;
// The descriptor's parts named by `information` in the security descriptor
// string format ("D:(A;;CCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"); only the DACL is
// supported. The text is allocated with LocalAlloc; free it with LocalFree.
BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR descriptor, DWORD revision,
                                                          DWORD information, LPWSTR* text, PULONG length);

namespace Platform {

struct AceEntry {
  BYTE type;
  BYTE flags;
  DWORD mask;
  SidBytes sid;
};

// The entries of a list, or nullopt when it is not a well-formed one.
std::optional<std::vector<AceEntry>> ReadAclEntries(const ACL* acl);
// A new list (free it with LocalFree) of exactly these entries, in this order;
// null when it cannot be made.
PACL MakeAcl(const std::vector<AceEntry>& entries);

// What a descriptor's DACL grants `sid` by its own entries (group membership is
// not followed): deny entries win over later allow entries, as Windows reads
// them. All rights for a null DACL; nullopt when the descriptor has no DACL, so
// the object's default applies.
std::optional<DWORD> AccessGrantedTo(PSECURITY_DESCRIPTOR descriptor, const SidBytes& sid);

}  // namespace Platform
