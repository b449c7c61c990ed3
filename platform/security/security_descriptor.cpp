#include "platform/security/security_descriptor.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/core/last_error.h"
#include "platform/core/memory.h"

namespace Platform {
namespace {

constexpr DWORD kUnknownRevision = 1305;  // ERROR_UNKNOWN_REVISION

struct Ace {
  BYTE type;
  BYTE flags;
  DWORD mask;
  SidBytes sid;
};

// The entries of a list, or false when it is not a well-formed one.
bool ReadAcl(const ACL* acl, std::vector<Ace>& aces) {
  if (!acl) return true;
  const auto* base = reinterpret_cast<const BYTE*>(acl);
  size_t at = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    ACE_HEADER header;
    if (at + sizeof header > acl->AclSize) return false;
    std::memcpy(&header, base + at, sizeof header);
    constexpr size_t fixed = sizeof(ACE_HEADER) + sizeof(DWORD);
    if (header.AceSize < fixed + 8 || at + header.AceSize > acl->AclSize) return false;
    Ace ace{header.AceType, header.AceFlags, 0, {}};
    std::memcpy(&ace.mask, base + at + sizeof header, sizeof(DWORD));
    const BYTE* sid = base + at + fixed;
    const size_t sidSize = 8 + 4 * static_cast<size_t>(sid[1]);
    if (fixed + sidSize > header.AceSize) return false;
    ace.sid.assign(sid, sid + sidSize);
    aces.push_back(std::move(ace));
    at += header.AceSize;
  }
  return true;
}

}  // namespace

std::optional<DWORD> AccessGrantedTo(PSECURITY_DESCRIPTOR descriptor, const SidBytes& sid) {
  const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
  if (!sd || !(sd->Control & SE_DACL_PRESENT)) return std::nullopt;
  if (!sd->Dacl) return 0xFFFFFFFF;
  std::vector<Ace> aces;
  if (!ReadAcl(sd->Dacl, aces)) return 0;
  DWORD granted = 0, denied = 0;
  for (const Ace& ace : aces) {
    if ((ace.flags & INHERIT_ONLY_ACE) || ace.sid != sid) continue;
    if (ace.type == ACCESS_DENIED_ACE_TYPE)
      denied |= ace.mask & ~granted;
    else if (ace.type == ACCESS_ALLOWED_ACE_TYPE)
      granted |= ace.mask & ~denied;
  }
  return granted;
}

}  // namespace Platform

using namespace Platform;

DWORD SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL* newAcl) {
  if (!newAcl || (count > 0 && !entries)) return ERROR_INVALID_PARAMETER;
  std::vector<Ace> aces;
  if (!ReadAcl(oldAcl, aces)) return ERROR_INVALID_PARAMETER;
  auto drop = [&aces](const SidBytes& sid) {
    std::erase_if(aces, [&](const Ace& ace) { return ace.sid == sid; });
  };
  for (ULONG i = 0; i < count; ++i) {
    const EXPLICIT_ACCESS_W& entry = entries[i];
    if (entry.grfAccessMode == NOT_USED_ACCESS) continue;
    if (entry.Trustee.TrusteeForm != TRUSTEE_IS_SID || !IsValidSid(entry.Trustee.ptstrName))
      return ERROR_INVALID_PARAMETER;
    SidBytes sid = SidFromPointer(entry.Trustee.ptstrName);
    const auto flags = static_cast<BYTE>(entry.grfInheritance & 0xF);
    switch (entry.grfAccessMode) {
      case SET_ACCESS:
        drop(sid);
        aces.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, entry.grfAccessPermissions, std::move(sid)});
        break;
      case GRANT_ACCESS:
        aces.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, entry.grfAccessPermissions, std::move(sid)});
        break;
      case DENY_ACCESS:
        aces.push_back({ACCESS_DENIED_ACE_TYPE, flags, entry.grfAccessPermissions, std::move(sid)});
        break;
      case REVOKE_ACCESS:
        drop(sid);
        break;
      default:
        return ERROR_INVALID_PARAMETER;
    }
  }
  // Deny entries first, the order in which Windows keeps a list.
  std::stable_partition(aces.begin(), aces.end(), [](const Ace& ace) { return ace.type == ACCESS_DENIED_ACE_TYPE; });

  size_t size = sizeof(ACL);
  for (const Ace& ace : aces) size += sizeof(ACE_HEADER) + sizeof(DWORD) + ace.sid.size();
  if (size > 0xFFFF || aces.size() > 0xFFFF) return ERROR_INVALID_PARAMETER;
  auto* acl = static_cast<ACL*>(LocalAlloc(LPTR, size));
  if (!acl) return ERROR_NOT_ENOUGH_MEMORY;
  *acl = ACL{ACL_REVISION, 0, static_cast<WORD>(size), static_cast<WORD>(aces.size()), 0};
  auto* out = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
  for (const Ace& ace : aces) {
    const ACE_HEADER header{ace.type, ace.flags,
                            static_cast<WORD>(sizeof(ACE_HEADER) + sizeof(DWORD) + ace.sid.size())};
    std::memcpy(out, &header, sizeof header);
    std::memcpy(out + sizeof header, &ace.mask, sizeof(DWORD));
    std::memcpy(out + sizeof header + sizeof(DWORD), ace.sid.data(), ace.sid.size());
    out += header.AceSize;
  }
  *newAcl = acl;
  return ERROR_SUCCESS;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  if (!descriptor) return Fail(ERROR_INVALID_PARAMETER);
  if (revision != SECURITY_DESCRIPTOR_REVISION) return Fail(kUnknownRevision);
  *static_cast<SECURITY_DESCRIPTOR*>(descriptor) = SECURITY_DESCRIPTOR{SECURITY_DESCRIPTOR_REVISION, 0, 0, nullptr,
                                                                       nullptr, nullptr, nullptr};
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl, BOOL daclDefaulted) {
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  if (!sd) return Fail(ERROR_INVALID_PARAMETER);
  if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) return Fail(kUnknownRevision);
  sd->Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  if (daclPresent) sd->Control |= SE_DACL_PRESENT;
  if (daclPresent && daclDefaulted) sd->Control |= SE_DACL_DEFAULTED;
  sd->Dacl = daclPresent ? dacl : nullptr;
  return TRUE;
}
