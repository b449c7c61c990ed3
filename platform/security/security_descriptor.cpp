/*
 * Parses and builds binary access lists: ReadAcl checks and unpacks entries, MakeAcl packs them
 * back with no padding. SetEntriesInAclW edits an old list's entries and puts deny entries first,
 * AccessGrantedTo evaluates a descriptor's list for one SID, and the string conversion writes the
 * DACL in descriptor-string form from the same parsed entries. Returned lists and strings are
 * LocalAlloc blocks.
 */
#include "platform/security/security_descriptor.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/last_error.h"
#include "platform/core/memory.h"

namespace Platform {
namespace {

constexpr DWORD kUnknownRevision = 1305;  // ERROR_UNKNOWN_REVISION

using Ace = AceEntry;

// The entries of a list, or false when it is not a well-formed one.
bool ReadAcl(const ACL* acl, std::vector<Ace>& aces) {
  // A null list reads as no entries, not as an error.
  if (!acl) return true;
  const auto* base = reinterpret_cast<const BYTE*>(acl);
  size_t at = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    ACE_HEADER header;
    if (at + sizeof header > acl->AclSize) return false;
    std::memcpy(&header, base + at, sizeof header);
    constexpr size_t fixed = sizeof(ACE_HEADER) + sizeof(DWORD);
    // An entry must fit within AclSize and hold at least header, mask and an 8-byte SID without
    // sub-authorities: 16 bytes.
    if (header.AceSize < fixed + 8 || at + header.AceSize > acl->AclSize) return false;
    Ace ace{header.AceType, header.AceFlags, 0, {}};
    std::memcpy(&ace.mask, base + at + sizeof header, sizeof(DWORD));
    const BYTE* sid = base + at + fixed;
    const size_t sidSize = 8 + 4 * static_cast<size_t>(sid[1]);
    // The SID's counted length must fit in the entry; bytes after it, up to AceSize, are skipped.
    if (fixed + sidSize > header.AceSize) return false;
    ace.sid.assign(sid, sid + sidSize);
    aces.push_back(std::move(ace));
    at += header.AceSize;
  }
  return true;
}

// The rights of a mask as the descriptor string's letters, in Windows' order;
// empty when a bit has no letter.
std::wstring RightLetters(DWORD mask) {
  // Letters are appended in this table's order, so generic rights come first: 0x80020000 gives
  // "GRRC".
  static const std::pair<DWORD, const wchar_t*> kLetters[] = {
      {0x10000000, L"GA"}, {0x80000000, L"GR"}, {0x40000000, L"GW"}, {0x20000000, L"GX"}, {0x1, L"CC"},
      {0x2, L"DC"},        {0x4, L"LC"},        {0x8, L"SW"},        {0x10, L"RP"},       {0x20, L"WP"},
      {0x40, L"DT"},       {0x80, L"LO"},       {0x100, L"CR"},      {0x10000, L"SD"},    {0x20000, L"RC"},
      {0x40000, L"WD"},    {0x80000, L"WO"}};
  std::wstring text;
  DWORD left = mask;
  for (const auto& [bit, letters] : kLetters)
    if (mask & bit) text += letters, left &= ~bit;
  // Any bit without a letter, such as 0x100000, empties the whole result so the caller writes hex
  // instead.
  return left ? std::wstring() : text;
}

std::wstring SidText(const SidBytes& sid) {
  static const std::pair<SidBytes, const wchar_t*> kAliases[] = {
      {MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID}), L"SY"},
      {MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}), L"BA"},
      {MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}), L"BU"},
      {MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_AUTHENTICATED_USER_RID}), L"AU"},
      {MakeSid(SECURITY_WORLD_SID_AUTHORITY, {0}), L"WD"}};
  for (const auto& [known, alias] : kAliases)
    if (known == sid) return alias;
  LPWSTR text = nullptr;
  SidBytes copy = sid;
  // A failed conversion gives an empty string.
  if (!ConvertSidToStringSidW(copy.data(), &text)) return L"";
  std::wstring result = text;
  LocalFree(text);
  return result;
}

}  // namespace

std::optional<std::vector<AceEntry>> ReadAclEntries(const ACL* acl) {
  std::vector<AceEntry> aces;
  // nullopt for a malformed list; a null list gives an empty vector.
  if (!ReadAcl(acl, aces)) return std::nullopt;
  return aces;
}

PACL MakeAcl(const std::vector<AceEntry>& aces) {
  size_t size = sizeof(ACL);
  for (const Ace& ace : aces) size += sizeof(ACE_HEADER) + sizeof(DWORD) + ace.sid.size();
  // AclSize and AceCount are 16-bit, so a larger list gives null.
  if (size > 0xFFFF || aces.size() > 0xFFFF) return nullptr;
  auto* acl = static_cast<ACL*>(LocalAlloc(LPTR, size));
  if (!acl) return nullptr;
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
  return acl;
}

std::optional<DWORD> AccessGrantedTo(PSECURITY_DESCRIPTOR descriptor, const SidBytes& sid) {
  const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
  // No descriptor or no DACL flag gives no answer at all, unlike a grant of 0.
  if (!sd || !(sd->Control & SE_DACL_PRESENT)) return std::nullopt;
  // A present but null DACL grants every bit.
  if (!sd->Dacl) return 0xFFFFFFFF;
  std::vector<Ace> aces;
  // A malformed list grants nothing.
  if (!ReadAcl(sd->Dacl, aces)) return 0;
  DWORD granted = 0, denied = 0;
  for (const Ace& ace : aces) {
    // Inherit-only entries apply to children, not to this object.
    if ((ace.flags & INHERIT_ONLY_ACE) || ace.sid != sid) continue;
    // The first entry to speak for a bit wins: allow 0x3 then deny 0x2 grants 0x3, while deny 0x2
    // then allow 0x3 grants 0x1.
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
  // The new list starts from the old list's entries; a null old list means none.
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
    // Only the four inheritance flag bits are carried into the entry.
    const auto flags = static_cast<BYTE>(entry.grfInheritance & 0xF);
    switch (entry.grfAccessMode) {
      case SET_ACCESS:
        // Removes every entry for the SID, allow or deny, before adding its own; GRANT_ACCESS
        // appends beside existing ones.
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
  // Checked here so an oversized list reports ERROR_INVALID_PARAMETER rather than MakeAcl's null
  // reading as out of memory.
  if (size > 0xFFFF || aces.size() > 0xFFFF) return ERROR_INVALID_PARAMETER;
  PACL acl = MakeAcl(aces);
  // newAcl is written only on success; with no entries the result is an empty list, not null.
  if (!acl) return ERROR_NOT_ENOUGH_MEMORY;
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
  // Both flags are cleared first; defaulted is kept only with a present list, and an absent one
  // leaves Dacl null.
  sd->Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  if (daclPresent) sd->Control |= SE_DACL_PRESENT;
  if (daclPresent && daclDefaulted) sd->Control |= SE_DACL_DEFAULTED;
  sd->Dacl = daclPresent ? dacl : nullptr;
  return TRUE;
}

BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR descriptor, DWORD revision,
                                                          DWORD information, LPWSTR* text, PULONG length) {
  constexpr DWORD kDacl = 0x4;
  const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
  if (!sd || !text || revision != SDDL_REVISION_1 || (information & ~kDacl)) return Fail(ERROR_INVALID_PARAMETER);
  std::wstring out;
  // Without the DACL request or a present DACL the text is empty, still returned as a buffer
  // holding just the null.
  if ((information & kDacl) && (sd->Control & SE_DACL_PRESENT)) {
    out = L"D:";
    if (!sd->Dacl) {
      out += L"NO_ACCESS_CONTROL";
    } else {
      const auto aces = ReadAclEntries(sd->Dacl);
      if (!aces) return Fail(ERROR_INVALID_PARAMETER);
      for (const Ace& ace : *aces) {
        std::wstring flags;
        if (ace.flags & OBJECT_INHERIT_ACE) flags += L"OI";
        if (ace.flags & CONTAINER_INHERIT_ACE) flags += L"CI";
        if (ace.flags & NO_PROPAGATE_INHERIT_ACE) flags += L"NP";
        if (ace.flags & INHERIT_ONLY_ACE) flags += L"IO";
        std::wstring rights = RightLetters(ace.mask);
        // Masks with bits outside the letter table are written in hex, such as 0x120089.
        if (rights.empty()) {
          wchar_t hex[16];
          std::swprintf(hex, 16, L"0x%x", ace.mask);
          rights = hex;
        }
        // Each entry becomes, for example, (A;OICI;GA;;;SY), with the object type fields left
        // empty.
        out += std::wstring(L"(") + (ace.type == ACCESS_DENIED_ACE_TYPE ? L"D" : L"A") + L";" + flags + L";" +
               rights + L";;;" + SidText(ace.sid) + L")";
      }
    }
  }
  auto* buffer = static_cast<LPWSTR>(LocalAlloc(LPTR, (out.size() + 1) * sizeof(wchar_t)));
  if (!buffer) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  std::copy(out.begin(), out.end(), buffer);
  *text = buffer;
  // The length counts the terminating null.
  if (length) *length = static_cast<ULONG>(out.size() + 1);
  return TRUE;
}
